#include "core/dns/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/dns/install.hpp"
#include "testing/dns_fakes.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/log_capture.hpp"
#include "testing/unbound.hpp"

namespace core::dns {
namespace {

using namespace std::chrono_literals;
using testing_support::Dig;
using testing_support::Dnsmasq;
using Bytes = std::vector<uint8_t>;

// Sends one datagram to 127.0.0.1:port and returns the answer (empty after wait of silence).
Bytes udpAsk(uint16_t port, const Bytes& query, std::chrono::milliseconds wait = 2s) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  Bytes buf(65535);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

ResolverConfig upstream(const std::string& server, constant::DNSMode mode = constant::DNSMode::Normal) {
  ResolverConfig cfg;
  cfg.Main = {NameServer{.Addr = server}};
  cfg.EnhancedMode = mode;
  if (mode == constant::DNSMode::FakeIP) {
    cfg.Pool = *component::fakeip::Pool::New({.IPNet = {*common::net::ParseIP("198.18.0.1"), 16}, .Size = 1000});
  }
  return cfg;
}

// Installs DNS with the server on a free port; DNS off again at the end of the test.
struct Installed {
  uint16_t port = 0;
  explicit Installed(const ResolverConfig& cfg) {
    for (int attempt = 0; attempt < 5 && !ServerBoundAddr(); ++attempt) {
      port = testing_support::FreePort(true);
      Install(cfg, "127.0.0.1:" + std::to_string(port));
    }
  }
  ~Installed() { Install(std::nullopt, ""); }
  std::string P() const { return std::to_string(port); }
};

TEST(DNSServer, FakeIPModeWithDig) {
  Dnsmasq dns({"--address=/real.test/10.1.2.3"});
  ASSERT_TRUE(dns.Ready());
  Installed s(upstream(dns.Server(), constant::DNSMode::FakeIP));
  ASSERT_TRUE(ServerBoundAddr());

  const std::string a = Dig({"@127.0.0.1", "-p", s.P(), "A", "a.test", "+noall", "+answer"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a, m, std::regex(R"(a\.test\.\s+1\s+IN\s+A\s+(198\.18\.\d+\.\d+))"))) << a;
  // The tunnel finds the name behind the fake address.
  auto [host, found] = resolver::FindHostByIP(*common::net::ParseIP(m[1].str()));
  EXPECT_TRUE(found);
  EXPECT_EQ(host, "a.test");

  const std::string aaaa = Dig({"@127.0.0.1", "-p", s.P(), "AAAA", "a.test"});
  EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos) << aaaa;
  EXPECT_FALSE(dns.Queried("a.test"));

  // The same port answers over TCP.
  const std::string tcp = Dig({"@127.0.0.1", "-p", s.P(), "+tcp", "A", "a.test", "+short"});
  EXPECT_EQ(tcp, m[1].str() + "\n");
}

TEST(DNSServer, InstallFillsAndClearsTheFrontSlots) {
  Dnsmasq dns({"--address=/real.test/10.1.2.3"});
  ASSERT_TRUE(dns.Ready());
  auto cfg = upstream(dns.Server(), constant::DNSMode::Mapping);
  cfg.ProxyServer = {NameServer{.Addr = dns.Server()}};
  {
    Installed s(cfg);
    ASSERT_TRUE(ServerBoundAddr());
    EXPECT_TRUE(resolver::DefaultResolver.load());
    EXPECT_TRUE(resolver::ProxyServerHostResolver.load());
    EXPECT_TRUE(resolver::MappingEnabled());
    auto ip = common::task::RunSync(resolver::ResolveIPv4(Context::Background(), "real.test"));
    ASSERT_TRUE(ip) << ip.error().Message();
    EXPECT_EQ(ip->to_string(), "10.1.2.3");
    auto q = testing_support::Query("real.test", dnsclient::TypeA);
    auto served = common::task::RunSync(resolver::ServeMsg(Context::Background(), q.Clone()));
    ASSERT_TRUE(served);
    // The chain recorded the answer for the tunnel.
    EXPECT_EQ(resolver::FindHostByIP(*common::net::ParseIP("10.1.2.3")).first, "real.test");
  }
  EXPECT_FALSE(resolver::DefaultResolver.load());
  EXPECT_FALSE(resolver::DefaultEnhancer.load());
  EXPECT_FALSE(resolver::DefaultLocalServer.load());
  EXPECT_FALSE(ServerBoundAddr());
  resolver::ProxyServerHostResolver.store(nullptr);
}

TEST(DNSServer, LargeAnswerIsTruncatedOverUDPAndWholeOverTCP) {
  std::string txt = "--txt-record=big.test";
  for (int i = 0; i < 6; ++i) txt += "," + std::string(200, static_cast<char>('a' + i));
  Dnsmasq dns({txt});
  ASSERT_TRUE(dns.Ready());
  Installed s(upstream(dns.Server()));
  ASSERT_TRUE(ServerBoundAddr());
  const std::string udp = Dig({"@127.0.0.1", "-p", s.P(), "TXT", "big.test", "+noedns", "+ignore"});
  EXPECT_NE(udp.find(" tc"), std::string::npos) << udp;
  EXPECT_NE(udp.find("ANSWER: 0"), std::string::npos) << udp;
  const std::string tcp = Dig({"@127.0.0.1", "-p", s.P(), "TXT", "big.test", "+tcp", "+short"});
  EXPECT_NE(tcp.find(std::string(200, 'f')), std::string::npos) << tcp;
  // An EDNS client with room for it gets it whole over UDP.
  const std::string edns = Dig({"@127.0.0.1", "-p", s.P(), "TXT", "big.test", "+bufsize=4096", "+ignore"});
  EXPECT_EQ(edns.find(" tc"), std::string::npos) << edns;
  EXPECT_NE(edns.find(std::string(200, 'f')), std::string::npos) << edns;
}

TEST(DNSServer, BurstOfIdenticalQueriesAsksUpstreamOnce) {
  // Local records carry TTL 0 by default, which would make every hit a stale one.
  Dnsmasq dns({"--address=/burst.test/10.7.7.7", "--local-ttl=60"});
  ASSERT_TRUE(dns.Ready());
  Installed s(upstream(dns.Server()));
  ASSERT_TRUE(ServerBoundAddr());
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    auto q = testing_support::Query("burst.test", dnsclient::TypeA);
    q.SetId(static_cast<uint16_t>(i + 1));
    auto wire = *q.Pack();
    ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // What came back, for a failure to show: answers by response code, and when the last came.
  int answered = 0;
  std::map<int, int> rcodes;
  const auto sent = std::chrono::steady_clock::now();
  auto last = sent;
  Bytes buf(4096);
  for (ssize_t n; answered < 100 && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0; ++answered) {
    if (n >= 4) ++rcodes[buf[3] & 0x0F];
    last = std::chrono::steady_clock::now();
  }
  ::close(fd);
  std::string seen = "answers by rcode:";
  for (const auto& [code, n] : rcodes) seen += " " + std::to_string(code) + "=" + std::to_string(n);
  seen += ", the last " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(last - sent).count()) +
          " ms after the burst\n";
  EXPECT_EQ(answered, 100) << seen;
  const std::string log = dns.Log();
  size_t count = 0;
  for (size_t at = log.find("query[A] burst.test "); at != std::string::npos;
       at = log.find("query[A] burst.test ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << seen << log;
}

TEST(DNSServer, ReCreateKeepsSwapsAndStops) {
  Dnsmasq first({"--address=/x.test/10.0.0.1", "--local-ttl=60"});
  Dnsmasq second({"--address=/x.test/10.0.0.2", "--local-ttl=60"});
  ASSERT_TRUE(first.Ready() && second.Ready());
  testing_support::LogCapture log;
  uint16_t port = 0;
  std::string addr, p;
  auto start = [&](const std::string& server) {
    auto cfg = upstream(server);
    auto r = NewResolver(cfg);
    ReCreateServer(addr, r, NewEnhancer(cfg));
  };
  // A free port may be taken for TCP, or by another test in the meantime: a few tries settle it.
  for (int attempt = 0; attempt < 5 && ServerAddr().empty(); ++attempt) {
    port = testing_support::FreePort(true);
    addr = "127.0.0.1:" + std::to_string(port);
    p = std::to_string(port);
    start(first.Server());
  }
  ASSERT_EQ(ServerAddr(), addr);
  EXPECT_EQ(Dig({"@127.0.0.1", "-p", p, "x.test", "+short"}), "10.0.0.1\n");
  // The same address: the socket stays, the new upstream answers the next query.
  const auto bound = ServerBoundAddr();
  start(second.Server());
  EXPECT_EQ(ServerBoundAddr(), bound);
  EXPECT_EQ(Dig({"@127.0.0.1", "-p", p, "x.test", "+short"}), "10.0.0.2\n");

  // A query without a question: server failure.
  Bytes header{0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  auto reply = udpAsk(port, header);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(reply[0], 0x12);
  EXPECT_EQ(reply[3] & 0x0F, 2);

  // Off: the socket is closed.
  ReCreateServer("", nullptr, nullptr);
  EXPECT_EQ(ServerAddr(), "");
  EXPECT_TRUE(udpAsk(port, header, 300ms).empty());

  // Port 0 or none: off without a word.
  (void)log.Take();
  auto cfg = upstream(first.Server());
  ReCreateServer("127.0.0.1:0", NewResolver(cfg), NewEnhancer(cfg));
  EXPECT_EQ(ServerAddr(), "");
  // (Resolver debug lines of background refreshes may still arrive; the server says nothing.)
  for (const auto& ev : log.Take()) EXPECT_EQ(ev.Payload.find("DNS server"), std::string::npos) << ev.Payload;

  // A taken port logs the socket error; the next application tries again.
  auto taken = common::net::ListenUdp(*common::net::ParseAddrPort(addr));
  ASSERT_TRUE(taken);
  ReCreateServer(addr, NewResolver(cfg), NewEnhancer(cfg));
  EXPECT_EQ(ServerAddr(), "");
  bool logged = false;
  for (const auto& ev : log.Take()) logged |= ev.Payload.rfind("Start DNS server error: ", 0) == 0;
  EXPECT_TRUE(logged);
  (void)(*taken)->Close();
  taken->reset();
  ReCreateServer(addr, NewResolver(cfg), NewEnhancer(cfg));
  EXPECT_EQ(ServerAddr(), addr);
  EXPECT_EQ(Dig({"@127.0.0.1", "-p", p, "x.test", "+short"}), "10.0.0.1\n");
  ReCreateServer("", nullptr, nullptr);
}

}  // namespace
}  // namespace core::dns
