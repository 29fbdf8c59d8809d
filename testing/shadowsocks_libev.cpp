#include "testing/shadowsocks_libev.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

// A shell word that stands for s as it is.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

SsLibev::SsLibev(std::vector<std::string> argv, uint16_t waitPort) {
  if (argv.empty() || !RequireProgram(argv[0], "shadowsocks-libev")) return;
  // exec: the peer's pid is the program's own, not a shell's.
  std::string command = "exec";
  for (const auto& a : argv) command += " " + quoted(a);
  command += " >" + quoted(dir_.Join("peer.log")) + " 2>&1";
  peer_ = std::make_unique<Peer>(std::vector<std::string>{"sh", "-c", command});
  ready_ = peer_->Running() && (waitPort == 0 || WaitForPort(waitPort));
}

std::string SsLibev::Log() const {
  std::ifstream f(dir_.Join("peer.log"));
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

SsServer::SsServer(const std::string& method, const std::string& password, const std::string& plugin,
                   const std::string& pluginOpts)
    : port_(FreePort()) {
  std::vector<std::string> argv{"ss-server",           "-v", "-s",     "127.0.0.1", "-p",
                                std::to_string(port_), "-k", password, "-m",        method};
  if (plugin.empty()) {
    argv.push_back("-u");
  } else {
    argv.insert(argv.end(), {"--plugin", plugin, "--plugin-opts", pluginOpts});
  }
  server_ = std::make_unique<SsLibev>(std::move(argv), port_);
  ready_ = server_->Ready();
  // The plugin listens on our port and ss-server on one of its own, which it may open after
  // the plugin is up: wait for both.
  if (ready_ && !plugin.empty()) {
    const auto inner = pluginLocalPort();
    ready_ = inner && WaitForPort(*inner);
  }
}

std::optional<uint16_t> SsServer::pluginLocalPort() const {
  using namespace std::chrono_literals;
  const std::string pid = std::to_string(server_->Pid());
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(50ms)) {
    std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
    int child = 0;
    if (!(children >> child)) continue;
    std::ifstream env("/proc/" + std::to_string(child) + "/environ");
    for (std::string var; std::getline(env, var, '\0');) {
      if (var.starts_with("SS_LOCAL_PORT=")) return static_cast<uint16_t>(std::stoi(var.substr(14)));
    }
  }
  return std::nullopt;
}

}  // namespace testing_support
