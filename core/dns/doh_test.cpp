#include "core/dns/doh.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/base64/base64.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/relay.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/event.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/tls/pool.hpp"
#include "testing/dns_fakes.hpp"
#include "testing/dnsdist.hpp"
#include "testing/doq_server.hpp"
#include "testing/fake_resolver.hpp"
#include "testing/h2_server.hpp"
#include "testing/unbound.hpp"

namespace core::dns {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;

// The test certificate trusted for one test, and dns.test resolving to the loopback address.
struct TrustedServer {
  testing_support::TempDir dir;
  std::optional<testing_support::Certificate> cert = testing_support::MakeCertificate(dir, "dns.test");
  std::shared_ptr<testing_support::FakeResolver> r = std::make_shared<testing_support::FakeResolver>();

  TrustedServer() {
    if (cert) {
      EXPECT_TRUE(component::tls::AddCertificate(cert->Pem()));
    }
    r->Set("dns.test", {*common::net::ParseIP("127.0.0.1")});
  }
  ~TrustedServer() { component::tls::ResetCertificate(); }
  std::string URL(uint16_t port, const std::string& path = "/dns-query") const {
    return "https://dns.test:" + std::to_string(port) + path;
  }
};

// Asks c for name with the query id 4660.
Result<Msg> ask(const ClientPtr& c, const std::string& name) {
  Msg q = testing_support::Query(name, dnsclient::TypeA);
  q.SetId(4660);
  return RunSync(c->ExchangeContext(Context::Background(), std::move(q)));
}

std::string answer(const Result<Msg>& m) {
  if (!m) return "error: " + m.error().Message();
  auto ips = MsgToIP(*m);
  return Sprintf("id %d %s", m->Id(), ips.empty() ? std::string("none") : ips[0].to_string());
}

TEST(DoHVersions, ListFollowsPreferenceAndParameter) {
  using V = std::vector<std::string>;
  EXPECT_EQ(DoHVersions(false, {}), (V{"http/1.1", "h2"}));
  EXPECT_EQ(DoHVersions(true, {}), (V{"http/1.1", "h2", "h3"}));
  EXPECT_EQ(DoHVersions(false, {{"h3", "true"}}), (V{"h3"}));
  EXPECT_EQ(DoHVersions(true, {{"h3", "TRUE"}}), (V{"http/1.1", "h2", "h3"}));  // exactly "true" only
}

TEST(DoHClient, AddressIsTheURLWithoutSecrets) {
  auto c = Transform({NameServer{.Net = "https", .Addr = "https://user:pw@dns.test/dns-query?key=x"}}, nullptr).at(0);
  EXPECT_EQ(c->Address(), "https://dns.test/dns-query");
  auto plain = NewDoHClient("http://dns.test/dns-query", nullptr, false, {}, "");
  EXPECT_EQ(answer(ask(plain, "a.test")),
            "error: failed to init http client: DNS over HTTPS needs an https URL, not http://dns.test/dns-query");
}

// dnsdist speaks both HTTP versions; the version offered decides which one carries the query.
// unbound speaks HTTP/2 only. Every answer carries the caller's id, and a status other than 200
// is an error that names it.
TEST(DoHInterop, DnsdistAndUnboundOverHTTP1AndHTTP2) {
  TrustedServer t;
  ASSERT_TRUE(t.cert) << "openssl";
  testing_support::DnsDist dnsdist(*t.cert, {{"a.test", "10.1.2.3"}});
  testing_support::Unbound unbound(*t.cert, {"b.test. 300 IN A 10.1.2.4"}, testing_support::Unbound::Service::DoH);
  ASSERT_TRUE(dnsdist.Ready());
  ASSERT_TRUE(unbound.Ready());

  const struct {
    uint16_t port;
    std::vector<std::string> versions;
    std::string name, want;
  } cases[] = {
      {dnsdist.Port(), {"http/1.1"}, "a.test", "id 4660 10.1.2.3"},
      {dnsdist.Port(), {"h2"}, "a.test", "id 4660 10.1.2.3"},
      {dnsdist.Port(), {"http/1.1", "h2"}, "a.test", "id 4660 10.1.2.3"},
      // prefer-h3: the race against a server without QUIC settles on HTTP/2.
      {dnsdist.Port(), {"http/1.1", "h2", "h3"}, "a.test", "id 4660 10.1.2.3"},
      {unbound.Port(), {"h2"}, "b.test", "id 4660 10.1.2.4"},
      {unbound.Port(), {"http/1.1", "h2"}, "b.test", "id 4660 10.1.2.4"},
  };
  for (const auto& c : cases) {
    auto client = NewDoHClient(t.URL(c.port), t.r, c.versions, "");
    // Twice: the second query reuses what the first one built.
    EXPECT_EQ(answer(ask(client, c.name)), c.want) << c.port << " " << c.versions.back();
    EXPECT_EQ(answer(ask(client, c.name)), c.want) << c.port << " " << c.versions.back();
  }

  // A reply body longer than any DNS message is refused unread.
  for (const auto& versions : {std::vector<std::string>{"http/1.1"}, std::vector<std::string>{"h2"}}) {
    auto failing = NewDoHClient(t.URL(dnsdist.Port(), "/fail"), t.r, versions, "");
    EXPECT_EQ(answer(ask(failing, "a.test")),
              "error: expected status 200, got 500 from " + t.URL(dnsdist.Port(), "/fail") + " (resErr:<nil>)")
        << versions[0];
    auto big = NewDoHClient(t.URL(dnsdist.Port(), "/big"), t.r, versions, "");
    EXPECT_EQ(answer(ask(big, "a.test")),
              "error: reading " + t.URL(dnsdist.Port(), "/big") + ": response body too large (resErr:<nil>)")
        << versions[0];
  }
}

// Forwards every connection to a server and counts them.
class CountingForwarder {
 public:
  explicit CountingForwarder(uint16_t to) : to_(to) {
    // The relay writes into sockets the peer may have closed; as in the core's own process,
    // that is an error of the write and not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    auto l = common::net::ListenTcp(*common::net::ParseAddrPort("127.0.0.1:0"));
    EXPECT_TRUE(l);
    if (!l) return;
    listener_ = std::move(*l);
    common::task::Spawn(serve(listener_.get(), to_, &accepted_, ended_), "counting forwarder");
  }
  ~CountingForwarder() {
    if (!listener_) return;
    (void)listener_->Close();
    ended_.WaitBlocking();
  }
  uint16_t Port() const { return listener_ ? listener_->LocalAddr().port : 0; }
  int Accepted() const { return accepted_.load(); }

 private:
  static Task<void> serve(common::net::TcpListener* l, uint16_t to, std::atomic<int>* accepted,
                          common::task::Event ended) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) break;
      ++*accepted;
      auto up = co_await common::net::DialTcp(Context::Background(), {*common::net::ParseIP("127.0.0.1"), to});
      if (!up) {
        (void)(*c)->Close();
        continue;
      }
      common::task::Spawn(common::net::Relay(*c, *up), "forward");
    }
    ended.Set();
  }

  uint16_t to_;
  std::unique_ptr<common::net::TcpListener> listener_;
  std::atomic<int> accepted_{0};
  common::task::Event ended_;
};

// One connection carries every query: the idle HTTP/1.1 one is taken up again, the HTTP/2 one
// takes every stream.
TEST(DoHInterop, QueriesShareOneConnection) {
  TrustedServer t;
  ASSERT_TRUE(t.cert) << "openssl";
  testing_support::DnsDist dnsdist(*t.cert, {{"a.test", "10.1.2.3"}});
  ASSERT_TRUE(dnsdist.Ready());
  for (const auto& versions : {std::vector<std::string>{"http/1.1"}, std::vector<std::string>{"h2"}}) {
    CountingForwarder fwd(dnsdist.Port());
    auto c = NewDoHClient(t.URL(fwd.Port()), t.r, versions, "");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(ask(c, "a.test")), "id 4660 10.1.2.3") << versions[0];
    EXPECT_EQ(fwd.Accepted(), 1) << versions[0];
  }

  // Sixteen queries at once on a fresh HTTP/2 client: the first dial serves them all.
  CountingForwarder fwd(dnsdist.Port());
  auto c = NewDoHClient(t.URL(fwd.Port()), t.r, std::vector<std::string>{"h2"}, "");
  auto answered = RunSync([](ClientPtr c) -> Task<Result<int>> {
    constexpr int kQueries = 16;
    auto ok = std::make_shared<std::atomic<int>>(0);
    common::task::WaitGroup wg;
    wg.Add(kQueries);
    for (int i = 0; i < kQueries; ++i) {
      common::task::Spawn(
          [](ClientPtr c, std::shared_ptr<std::atomic<int>> ok, common::task::WaitGroup wg) -> Task<void> {
            auto r = co_await c->Exchange(testing_support::Query("a.test", dnsclient::TypeA));
            if (r && !MsgToIP(*r).empty()) ++*ok;
            wg.Done();
          }(c, ok, wg),
          "query");
    }
    (void)co_await wg.Wait();
    co_return ok->load();
  }(c));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 16);
  EXPECT_EQ(fwd.Accepted(), 1);
}

// The request as it goes out, seen by an HTTP/2 server that answers with an empty body.
TEST(DoHClient, RequestCarriesOnlyTheQueryWithIdZero) {
  TrustedServer t;
  ASSERT_TRUE(t.cert) << "openssl";
  testing_support::H2EchoServer server({.Tls = true, .CertFile = t.cert->CertFile, .KeyFile = t.cert->KeyFile});
  auto c = NewDoHClient(t.URL(server.Port()), t.r, std::vector<std::string>{"h2"}, "");
  Msg q = testing_support::Query("a.test", dnsclient::TypeA);
  q.SetId(4660);
  auto reply = RunSync(c->ExchangeContext(Context::Background(), q.Clone()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message().rfind("unpacking response from " + t.URL(server.Port()) + ": body is \"\": ", 0),
            0u)
      << reply.error().Message();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& h = requests[0];
  EXPECT_EQ(h.at(":method"), "GET");
  EXPECT_EQ(h.at(":authority"), "dns.test:" + std::to_string(server.Port()));
  EXPECT_EQ(h.at("accept"), "application/dns-message");
  EXPECT_EQ(h.count("user-agent"), 0u);
  Msg wire = q.Clone();
  wire.SetId(0);
  auto packed = wire.Pack();
  ASSERT_TRUE(packed);
  const std::string b64 = common::base64::Encode(
      std::string_view(reinterpret_cast<const char*>(packed->data()), packed->size()), common::base64::RawURLEncoding);
  EXPECT_EQ(h.at(":path"), "/dns-query?dns=" + b64);
  EXPECT_EQ(b64.find('='), std::string::npos);
}

// A TCP server that accepts and then never says a word: every TLS handshake on it hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_++;
        std::lock_guard l(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  uint16_t Port() const { return port_; }
  // The connections accepted, once they reach want (or after two seconds).
  int Accepted(int want) const {
    for (int i = 0; i < 200 && accepted_.load() < want; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // and no more than that
    return accepted_.load();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

// A time-out on a transport this exchange built is not retried; on one that existed before,
// two more attempts follow, each on a rebuilt transport.
TEST(DoHClient, TimeoutRetriesOnlyAReusedTransport) {
  SilentServer server;
  ASSERT_NE(server.Port(), 0);
  TrustedServer t;
  auto c = NewDoHClient(t.URL(server.Port()), t.r, std::vector<std::string>{"h2"}, "", 200ms);
  auto first = ask(c, "a.test");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "requesting " + t.URL(server.Port()) + ": request timed out: i/o timeout (resErr:<nil>)");
  EXPECT_EQ(server.Accepted(1), 1);
  auto second = ask(c, "a.test");
  ASSERT_FALSE(second);
  EXPECT_EQ(server.Accepted(4), 4);
}

// With only HTTP/3 offered no race runs, and without a working QUIC path the server is unusable.
TEST(DoHClient, OnlyHTTP3WithoutQUICIsUnusable) {
  TrustedServer t;
  auto c = NewDoHClient(t.URL(testing_support::FreePort(true)), t.r, false, {{"h3", "true"}}, "", 300ms);
  auto reply = ask(c, "a.test");
  ASSERT_FALSE(reply);
}

// With "h3=true" only HTTP/3 is spoken: the GET carries the query with id 0 and the answer
// comes back with the caller's id; the second query rides the same connection.
TEST(DoHOverHTTP3, AnswersOverHTTP3Only) {
  TrustedServer t;
  ASSERT_TRUE(t.cert) << "openssl";
  testing_support::DoH3Server server(*t.cert);
  ASSERT_TRUE(server.Ready());
  auto c = NewDoHClient(t.URL(server.Addr().port), t.r, false, {{"h3", "true"}}, "", 2s);
  EXPECT_EQ(answer(ask(c, "a.test")), "id 4660 10.1.2.3");
  EXPECT_EQ(answer(ask(c, "a.test")), "id 4660 10.1.2.3");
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
  TrustedServer t;
  ASSERT_TRUE(t.cert) << "openssl";
  {
    testing_support::DoH3Server server(*t.cert);
    ASSERT_TRUE(server.Ready());
    auto c = NewDoHClient(t.URL(server.Addr().port), t.r, true, {}, "", 2s);
    EXPECT_EQ(answer(ask(c, "a.test")), "id 4660 10.1.2.3");
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  {
    testing_support::DnsDist dnsdist(*t.cert, {{"a.test", "10.1.2.3"}});
    ASSERT_TRUE(dnsdist.Ready());
    // Nothing answers UDP on dnsdist's port: the QUIC handshake never completes.
    auto c = NewDoHClient(t.URL(dnsdist.Port()), t.r, true, {}, "", 2s);
    EXPECT_EQ(answer(ask(c, "a.test")), "id 4660 10.1.2.3");
    EXPECT_EQ(answer(ask(c, "a.test")), "id 4660 10.1.2.3");
  }
}

}  // namespace
}  // namespace core::dns
