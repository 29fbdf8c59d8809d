#include "testing/dnsmasq.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

Dnsmasq::Dnsmasq(std::vector<std::string> extra) {
  if (!RequireProgram("dnsmasq", "dnsmasq")) return;
  // The free UDP port may be taken for TCP; a few tries settle it.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = FreePort(true);
    std::vector<std::string> argv{"dnsmasq",
                                  "--no-daemon",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--listen-address=127.0.0.1",
                                  "--port=" + std::to_string(port_),
                                  "--bind-interfaces",
                                  "--log-queries",
                                  "--log-facility=" + dir_.Join("dnsmasq.log"),
                                  "--pid-file=",
                                  "--user=root"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // In the foreground dnsmasq also echoes its log to standard error; the file is enough. The
    // shell execs it, so the peer's pid is dnsmasq's.
    std::string command = "exec";
    for (const auto& a : argv) command += " '" + a + "'";
    command += " 2>/dev/null";
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"sh", "-c", command});
    ready_ = WaitForPort(port_, std::chrono::seconds(5)) && peer_->Running();
    if (!ready_) peer_.reset();
  }
}

Dnsmasq::~Dnsmasq() = default;

std::string Dnsmasq::Server() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Dnsmasq::Log() const {
  std::ifstream f(dir_.Join("dnsmasq.log"));
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Dnsmasq::Queried(const std::string& name, std::chrono::milliseconds limit) const {
  // A query line reads "query[A] NAME from 127.0.0.1".
  const std::string needle = "] " + name + " from ";
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Log().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
