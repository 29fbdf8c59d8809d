// Proxy servers for interoperability tests, each started on loopback for one test and
// stopped when destroyed: tinyproxy (HTTP CONNECT, optionally with Basic authorization
// "user" / "s3cret"), danted (SOCKS5 with UDP relaying, no login) and microsocks (SOCKS5,
// optionally with a login, on any loopback address).
//
//   testing_support::Dante dante;            // 127.0.0.1:dante.Port()
//   testing_support::Tinyproxy proxy(true);  // asks for user:s3cret
//   testing_support::Microsocks socks({.ip = "127.0.0.2", .bindOutgoing = true});
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

class Microsocks {
 public:
  struct Options {
    std::string ip = "127.0.0.1";  // where it listens
    bool bindOutgoing = false;     // its connections leave from ip too
    std::string user, password;    // a login, when user is set
  };
  // Fails the test (naming the package) when microsocks is missing; Ready() tells whether it
  // accepts connections.
  explicit Microsocks(Options options);
  Microsocks() : Microsocks(Options{}) {}
  bool Ready() const { return ready_; }
  const std::string& Ip() const { return ip_; }
  uint16_t Port() const { return port_; }
  // Stops it at once (the port then refuses connections).
  void Stop() { peer_.reset(); }

 private:
  std::string ip_;
  uint16_t port_ = 0;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

}  // namespace testing_support
