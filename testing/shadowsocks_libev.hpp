// shadowsocks-libev programs (ss-server, ss-local, ss-tunnel) as peers of one test, their output
// kept in a log the test can print when it fails.
//
//   testing_support::SsServer server("aes-128-gcm", "pw");        // TCP and UDP on server.Port()
//   ASSERT_TRUE(server.Ready()) << server.Log();
//   testing_support::SsLibev local({"ss-local", "-s", "127.0.0.1", ...}, localPort);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace testing_support {

class SsLibev {
 public:
  // argv: the program (fails the test, naming the package, when it is missing) and its
  // arguments; waits until waitPort accepts TCP when it is not 0.
  SsLibev(std::vector<std::string> argv, uint16_t waitPort);
  bool Ready() const { return ready_; }
  int Pid() const { return peer_ ? peer_->Pid() : -1; }
  std::string Log() const;

 private:
  TempDir dir_;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

// ss-server on a free port of 127.0.0.1 for one method, TCP and UDP; with a plugin in front
// (plugin-opts as the plugin reads them), TCP only.
class SsServer {
 public:
  SsServer(const std::string& method, const std::string& password, const std::string& plugin = "",
           const std::string& pluginOpts = "");
  uint16_t Port() const { return port_; }
  // Accepting; with a plugin, the plugin and ss-server behind it both.
  bool Ready() const { return ready_; }
  std::string Log() const { return server_->Log(); }

 private:
  // The port ss-server hands its plugin in SS_LOCAL_PORT (its own, behind the plugin).
  std::optional<uint16_t> pluginLocalPort() const;

  uint16_t port_;
  std::unique_ptr<SsLibev> server_;
  bool ready_ = false;
};

}  // namespace testing_support
