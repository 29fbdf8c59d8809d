// A dnsmasq on 127.0.0.1 for one test, logging every query it receives to a file, so a test can
// prove that a question did or did not reach the server.
//
//   testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3"});
//   ASSERT_TRUE(dns.Ready()) << dns.Log();
//   ... ask dns.Server() ...;  EXPECT_TRUE(dns.Queried("a.test"));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace testing_support {

class Dnsmasq {
 public:
  // extra: further dnsmasq options. Fails the test (naming the package) when dnsmasq is missing.
  explicit Dnsmasq(std::vector<std::string> extra);
  ~Dnsmasq();

  // Started and accepting on its port.
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string Server() const;
  // True once the log shows a query for name; waits up to limit for it to appear.
  bool Queried(const std::string& name, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const;
  std::string Log() const;

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Peer> peer_;
};

}  // namespace testing_support
