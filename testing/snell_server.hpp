// A Snell server for tests on 127.0.0.1: TCP sessions relayed to the requested target (version 2
// serves one session after another on a connection, each ended by an empty chunk both ways),
// UDP (command 0x06) answered by echoing each packet back from its destination, and an error
// reply for the host "blocked.test".
//
//   testing_support::SnellServer server("psk", 2);
//   server.Port(); server.Accepted(); server.Commands();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/tcp.hpp"

namespace testing_support {

class SnellServer {
 public:
  SnellServer(std::string psk, int version);
  ~SnellServer();
  uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_->load(); }
  // The command byte of every request, in order.
  std::vector<uint8_t> Commands() const;
  // The payload sizes of the UDP packets received, in order.
  std::vector<size_t> UDPPayloads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<std::atomic<int>> accepted_;
  uint16_t port_ = 0;
};

}  // namespace testing_support
