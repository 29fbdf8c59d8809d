#include "core/dns/doh_h3.hpp"

#include <gtest/gtest.h>

#include "core/common/format/format.hpp"
#include "core/component/tls/pool.hpp"
#include "core/dns/doh.hpp"
#include "testing/dns_fakes.hpp"
#include "testing/dnsdist.hpp"
#include "testing/doq_server.hpp"
#include "testing/fake_resolver.hpp"

namespace core::dns {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;

// The test certificate trusted for one test, and dns.test resolving to the loopback address.
struct TrustedH3 {
  testing_support::TempDir dir;
  std::optional<testing_support::Certificate> cert = testing_support::MakeCertificate(dir, "dns.test");
  std::shared_ptr<testing_support::FakeResolver> r = std::make_shared<testing_support::FakeResolver>();

  TrustedH3() {
    if (cert) {
      EXPECT_TRUE(component::tls::AddCertificate(cert->Pem()));
    }
    r->Set("dns.test", {*common::net::ParseIP("127.0.0.1")});
  }
  ~TrustedH3() { component::tls::ResetCertificate(); }
  std::string URL(uint16_t port) const { return "https://dns.test:" + std::to_string(port) + "/dns-query"; }
};

std::string ask(const ClientPtr& c) {
  Msg q = testing_support::Query("a.test", dnsclient::TypeA);
  q.SetId(4660);
  auto m = RunSync(c->ExchangeContext(Context::Background(), std::move(q)));
  if (!m) return "error: " + m.error().Message();
  auto ips = MsgToIP(*m);
  return Sprintf("id %d %s", m->Id(), ips.empty() ? std::string("none") : ips[0].to_string());
}

// With "h3=true" only HTTP/3 is spoken: the GET carries the query with id 0 and the answer
// comes back with the caller's id; the second query rides the same connection.
TEST(DoHOverHTTP3, AnswersOverHTTP3Only) {
  TrustedH3 t;
  ASSERT_TRUE(t.cert) << "openssl";
  testing_support::DoH3Server server(*t.cert);
  ASSERT_TRUE(server.Ready());
  auto c = NewDoHClient(t.URL(server.Addr().port), t.r, false, {{"h3", "true"}}, "", 2s);
  EXPECT_EQ(ask(c), "id 4660 10.1.2.3");
  EXPECT_EQ(ask(c), "id 4660 10.1.2.3");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("GET /dns-query?dns=AAAB", 0), 0u) << requests[0];  // id 0, then the RD flag
  EXPECT_NE(requests[0].find(" application/dns-message"), std::string::npos) << requests[0];
  EXPECT_EQ(server.Connections(), 1);
}

// prefer-h3: the race of a QUIC and a TLS handshake picks the path. With nothing on TCP the
// TLS probe fails and HTTP/3 is used; with UDP to the port unanswered the TLS handshake wins
// and HTTP/2 answers (dnsdist has no HTTP/3).
TEST(DoHOverHTTP3, PreferH3RacePicksTheWorkingPath) {
  TrustedH3 t;
  ASSERT_TRUE(t.cert) << "openssl";
  {
    testing_support::DoH3Server server(*t.cert);
    ASSERT_TRUE(server.Ready());
    auto c = NewDoHClient(t.URL(server.Addr().port), t.r, true, {}, "", 2s);
    EXPECT_EQ(ask(c), "id 4660 10.1.2.3");
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  {
    testing_support::DnsDist dnsdist(*t.cert, {{"a.test", "10.1.2.3"}});
    ASSERT_TRUE(dnsdist.Ready());
    // Nothing answers UDP on dnsdist's port: the QUIC handshake never completes.
    auto c = NewDoHClient(t.URL(dnsdist.Port()), t.r, true, {}, "", 2s);
    EXPECT_EQ(ask(c), "id 4660 10.1.2.3");
    EXPECT_EQ(ask(c), "id 4660 10.1.2.3");
  }
}

}  // namespace
}  // namespace core::dns
