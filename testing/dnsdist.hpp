// A dnsdist on 127.0.0.1 for one test, serving DNS over HTTPS (HTTP/1.1 and HTTP/2) with a test
// certificate: "/dns-query" answers the spoofed names and refuses the rest, "/fail" answers
// every request with status 500, "/big" with status 200 and a body of 70,000 bytes.
//
//   testing_support::DnsDist doh(*cert, {{"a.test", "10.1.2.3"}});
//   ASSERT_TRUE(doh.Ready());   ... GET https://dns.test:PORT/dns-query?dns=... ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/testing.hpp"
#include "testing/tls_server.hpp"

namespace testing_support {

class DnsDist {
 public:
  // spoof: name and the IPv4 address it answers with. Fails the test (naming the package) when
  // dnsdist is missing.
  DnsDist(const Certificate& cert, const std::vector<std::pair<std::string, std::string>>& spoof);
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Peer> peer_;
};

}  // namespace testing_support
