// A TCP server on 127.0.0.1 (port chosen by the system) for tests that need to see where a
// connection came from or to answer by hand: each connection, with its peer's address, goes
// to the handler on a thread of its own, and is closed when the handler returns.
//
//   testing_support::LoopbackServer echo([](int fd, const std::string& peer) { WriteAll(fd, peer); });
//   echo.Port();
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, const std::string& peer)>;
  explicit LoopbackServer(Handler h);
  // Stops accepting and waits for the handlers still running.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  uint16_t Port() const { return port_; }

 private:
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Sends all of s (or as much as the peer takes before it goes away).
void WriteAll(int fd, std::string_view s);
// Reads up to the end of an HTTP request head; "" when the peer went away first.
std::string ReadRequestHead(int fd);
// Connects to ip:port once; true when something accepted.
bool CanConnect(const std::string& ip, uint16_t port);

}  // namespace testing_support
