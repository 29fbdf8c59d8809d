// Proxy servers for interoperability tests, each started on loopback for one test and
// stopped when destroyed: tinyproxy (HTTP CONNECT, optionally with Basic authorization
// "user" / "s3cret") and danted (SOCKS5 with UDP relaying, no login).
//
//   testing_support::Dante dante;            // 127.0.0.1:dante.Port()
//   testing_support::Tinyproxy proxy(true);  // asks for user:s3cret
#pragma once

#include <cstdint>
#include <memory>

#include "testing/testing.hpp"

namespace testing_support {

class Tinyproxy {
 public:
  explicit Tinyproxy(bool auth);
  uint16_t Port() const { return port_; }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Peer> peer_;
};

class Dante {
 public:
  Dante();
  uint16_t Port() const { return port_; }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace testing_support
