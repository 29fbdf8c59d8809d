/*
 * Starts real proxy servers for a test in three steps shared through CertifiedPeer: prepare()
 * checks the program and makes the certificate, the constructor writes a JSON configuration, and
 * start() launches the program and waits for its port. The port is picked when the object is
 * built, so it is known before the configuration is written. If prepare() fails, the constructor
 * returns and Ready() stays false.
 */
#include "testing/protocol_servers.hpp"

#include <gtest/gtest.h>

#include "core/common/format/format.hpp"

namespace testing_support {

using core::Sprintf;

namespace {

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // expanded again and cannot loop forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

bool CertifiedPeer::prepare(const std::string& program, const std::string& package) {
  if (!RequireProgram(program, package)) return false;
  cert_ = MakeCertificate(dir_, "127.0.0.1");
  return cert_.has_value();
}

void CertifiedPeer::start(std::vector<std::string> argv) {
  // Copied first because argv is moved into the Peer, while the failure message still needs the
  // name.
  const std::string name = argv[0];
  peer_ = std::make_unique<Peer>(std::move(argv));
  ready_ = WaitForPort(port_);
  EXPECT_TRUE(ready_) << name << " did not start";
}

// password goes into the JSON unescaped, so it must hold no quotes or backslashes.
TrojanServer::TrojanServer(const std::string& password) {
  // Past this check cert_ holds a value, which the configuration below dereferences.
  if (!prepare("trojan", "trojan")) return;
  // The fallback (remote_addr) is never reached by a client that knows the password.
  dir_.Write("server.json",
             Sprintf(R"({"run_type":"server","local_addr":"127.0.0.1","local_port":%d,)"
                     R"("remote_addr":"127.0.0.1","remote_port":%d,"password":["%s"],"log_level":2,)"
                     R"("ssl":{"cert":"%s","key":"%s","alpn":["http/1.1"]},)"
                     R"("tcp":{"no_delay":true,"keep_alive":true,"reuse_port":false,"fast_open":false}})",
                     port_, FreePort(), password, cert_->CertFile, cert_->KeyFile));
  start({"trojan", "-c", dir_.Join("server.json")});
}

V2ray::V2ray(const std::string& inbound) {
  if (!prepare("v2ray", "v2ray")) return;
  std::string in = inbound;
  // %PORT% becomes bare digits, so it can stand as a JSON number, while the two paths need quotes
  // around their placeholders in inbound.
  replaceAll(in, "%PORT%", std::to_string(port_));
  replaceAll(in, "%CERT%", cert_->CertFile);
  replaceAll(in, "%KEY%", cert_->KeyFile);
  dir_.Write("config.json", Sprintf(R"({"log":{"loglevel":"warning"},"inbounds":[%s],)"
                                    R"("outbounds":[{"protocol":"freedom"}]})",
                                    in));
  start({"v2ray", "-config", dir_.Join("config.json")});
}

}  // namespace testing_support
