/*
 * Writes an nginx configuration into a temporary directory, starts nginx on it and waits until its
 * port answers. Tests then exchange content with it in two ways: over HTTP, and directly through
 * the files under Root(), which nginx serves and stores into. When nginx is not installed the
 * constructor returns early and Ready() stays false.
 */
#include "testing/nginx.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"

namespace testing_support {

Nginx::Nginx() {
  if (!RequireProgram("nginx", "nginx")) return;
  // Needed before the configuration is written, which names the port twice: to listen on, and as
  // the target /post/ proxies back to.
  port_ = FreePort();
  // "www" comes before "www/up" because mkdir does not create parents.
  for (const char* d : {"www", "www/up", "tmp"}) ::mkdir(dir_.Join(d).c_str(), 0755);
  // nginx's temporary paths all go below this directory, so it needs no write access to its
  // system-wide ones.
  const std::string tmp = dir_.Join("tmp");
  dir_.Write(
      "nginx.conf",
      core::Sprintf("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s;\nerror_log %s warn;\n"
                    "events { worker_connections 256; }\n"
                    "http {\n  access_log off;\n  client_max_body_size 0;\n  client_body_temp_path %s/body;\n"
                    "  proxy_temp_path %s/proxy;\n  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n"
                    "  scgi_temp_path %s/scgi;\n  server {\n    listen 127.0.0.1:%d;\n    root %s;\n"
                    "    location /up/ { dav_methods PUT; create_full_put_path on; }\n"
                    "    location /post/ { proxy_method PUT; proxy_pass http://127.0.0.1:%d/up/; }\n"
                    "  }\n}\n",
                    dir_.Join("nginx.pid"), dir_.Join("error.log"), tmp, tmp, tmp, tmp, tmp, port_, Root(), port_));
  // "daemon off" keeps nginx as the process started here instead of one that detaches from it.
  peer_ = std::make_unique<Peer>(std::vector<std::string>{"nginx", "-c", dir_.Join("nginx.conf"), "-p", dir_.Path()});
  ready_ = WaitForPort(port_);
  EXPECT_TRUE(ready_) << "nginx did not start: " << Log();
}

std::string Nginx::Url(const std::string& path) const { return core::Sprintf("http://127.0.0.1:%d%s", port_, path); }

void Nginx::WriteFile(const std::string& name, const std::string& content) const {
  // Replaces an existing file but creates no directories, so name may only use ones that exist,
  // such as "up/x".
  std::ofstream(Root() + "/" + name, std::ios::binary) << content;
}

std::string Nginx::ReadFile(const std::string& name) const {
  // A missing file and an empty one both read as "".
  return core::common::utils::ReadFile(Root() + "/" + name).value_or("");
}

std::string Nginx::Log() const { return core::common::utils::ReadFile(dir_.Join("error.log")).value_or(""); }

}  // namespace testing_support
