// A TCP server on 127.0.0.1 for tests: each accepted connection may first get a fixed greeting,
// then has everything it sends echoed back until it closes.
//
//   testing_support::EchoServer echo;                  // echo.Port()
//   testing_support::EchoServer banner("hello\n");     // speaks first
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace testing_support {

class EchoServer {
 public:
  explicit EchoServer(std::string greeting = {});
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t Port() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace testing_support
