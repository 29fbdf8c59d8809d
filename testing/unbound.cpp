/*
 * Writes an unbound configuration into a temporary directory, starts the daemon on it and waits
 * for its port; a separate helper runs dig and collects its output. A failed start is tried again
 * with a new port, up to five times, and readiness tells whether one succeeded.
 */
#include "testing/unbound.hpp"

#include <cstdio>

namespace testing_support {

Unbound::Unbound(const Certificate& cert, const std::vector<std::string>& records, Service service) {
  if (!RequireProgram("unbound", "unbound")) return;
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = FreePort();
    std::string conf = "server:\n";
    conf += "  interface: 127.0.0.1@" + std::to_string(port_) + "\n";
    if (service == Service::DoT) {
      // Naming the interface's own port here makes unbound speak TLS on it.
      conf += "  tls-port: " + std::to_string(port_) + "\n";
    } else {
      conf += "  https-port: " + std::to_string(port_) + "\n  http-endpoint: \"/dns-query\"\n";
    }
    conf += "  tls-service-key: \"" + cert.KeyFile + "\"\n";
    conf += "  tls-service-pem: \"" + cert.CertFile + "\"\n";
    conf += "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n";
    conf += "  directory: \"" + dir_.Path() + "\"\n";
    conf += "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n";
    conf += "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n";
    conf += "  auto-trust-anchor-file: \"\"\n";
    for (const auto& r : records) {
      conf += "  local-zone: \"" + r.substr(0, r.find(' ')) + "\" static\n";
      conf += "  local-data: \"" + r + "\"\n";
    }
    conf += "remote-control:\n  control-enable: no\n";
    dir_.Write("unbound.conf", conf);
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"unbound", "-d", "-c", dir_.Join("unbound.conf")});
    // If another process took the port first, it accepts connections while this unbound has
    // already exited, so both conditions are needed.
    ready_ = WaitForPort(port_, std::chrono::seconds(5)) && peer_->Running();
    if (!ready_) peer_.reset();
  }
}

std::string Dig(const std::vector<std::string>& args) {
  if (!RequireProgram("dig", "bind9-dnsutils")) return {};
  std::string cmd = "dig";
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace testing_support
