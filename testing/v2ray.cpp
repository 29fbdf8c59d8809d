/*
 * Starts v2ray through a shell with its configuration and log in a temporary directory, then waits
 * for the given ports in turn.
 */
#include "testing/v2ray.hpp"

#include <fstream>
#include <sstream>

namespace testing_support {

V2Ray::V2Ray(const std::string& config, std::vector<uint16_t> waitPorts, std::vector<std::string> env) {
  if (!RequireProgram("v2ray", "v2ray")) return;
  dir_.Write("config.json", config);
  std::string command = "exec env";
  for (const auto& e : env) command += " '" + e + "'";
  // exec, here and in env, keeps one pid throughout, so stopping the peer reaches v2ray itself.
  command += " v2ray -config '" + dir_.Join("config.json") + "' >'" + dir_.Join("v2ray.log") + "' 2>&1";
  peer_ = std::make_unique<Peer>(std::vector<std::string>{"sh", "-c", command});
  ready_ = peer_->Running();
  // After one failure the remaining ports are not waited for.
  for (uint16_t p : waitPorts) ready_ = ready_ && WaitForPort(p, std::chrono::seconds(10));
}

std::string V2Ray::Log() const {
  std::ifstream f(dir_.Join("v2ray.log"));
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace testing_support
