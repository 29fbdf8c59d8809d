// An unbound on 127.0.0.1 for one test, answering its local records over DNS over TLS (or DNS
// over HTTPS on HTTP/2 at "/dns-query") with a test certificate, so a test can talk to an
// independent DoT or DoH server.
//
//   auto cert = testing_support::MakeCertificate(dir, "dns.test");
//   testing_support::Unbound dot(*cert, {"a.test. 300 IN A 10.1.2.3"});
//   ASSERT_TRUE(dot.Ready());   ... dial 127.0.0.1:dot.Port() with TLS for dns.test ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/testing.hpp"
#include "testing/tls_server.hpp"

namespace testing_support {

class Unbound {
 public:
  enum class Service { DoT, DoH };
  // records: local data in zone-file form; their owners become static local zones. Fails the
  // test (naming the package) when unbound is missing.
  Unbound(const Certificate& cert, const std::vector<std::string>& records, Service service = Service::DoT);
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Peer> peer_;
};

// Runs dig with args and returns what it printed; fails the test (naming bind9-dnsutils) when
// dig is missing.
std::string Dig(const std::vector<std::string>& args);

}  // namespace testing_support
