#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/dns/util.hpp"
#include "core/listener/tun/inbound.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/testing.hpp"

namespace core::listener::tun {
namespace {

using common::task::RunSync;
using component::resolver::dnsclient::Msg;
using namespace std::chrono_literals;

common::nnip::Prefix prefix(const char* ip, int bits) {
  return {.addr = boost::asio::ip::make_address(ip), .bits = bits};
}

net::AddrPort ap(const char* text) { return *net::ParseAddrPort(text); }

ListenerHandler handlerFor(std::vector<std::string> hijack, std::vector<common::nnip::Prefix> v4 = {}) {
  auto adds = ParseDnsHijack(hijack, v4, {});
  EXPECT_TRUE(adds);
  return ListenerHandler(tunnel::TCPIn(), tunnel::UDPIn(), {}, adds.value_or(std::vector<DnsAdd>{}));
}

TEST(TunHijack, TargetsFromTheListAndTheDeviceAddresses) {
  auto adds = ParseDnsHijack({}, {prefix("198.18.0.1", 30)}, {});
  ASSERT_TRUE(adds);
  ASSERT_EQ(adds->size(), 1u);
  EXPECT_EQ((*adds)[0].String(), "198.18.0.2:53");
  adds =
      ParseDnsHijack({"udp://8.8.8.8:53", "tcp://8.8.8.8:53", "[2001:db8::1]:53"}, {prefix("255.255.255.255", 32)}, {});
  ASSERT_TRUE(adds);
  ASSERT_EQ(adds->size(), 3u);  // the last address of the space has none after it
  EXPECT_EQ((*adds)[0].String(), "8.8.8.8:53");
  EXPECT_EQ((*adds)[1].String(), "8.8.8.8:53");
  auto bad = ParseDnsHijack({"8.8.8.8"}, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("parse dns-hijack url error: ", 0), 0u) << bad.error().Message();

  struct Case {
    std::vector<std::string> list;
    const char* destination;
    bool hijacked;
  } cases[] = {
      {{}, "127.0.0.53:53", true},  // redirected loopback DNS
      {{}, "[::1]:53", true},
      {{}, "127.0.0.1:5353", false},
      {{"any:53"}, "9.9.9.9:53", true},
      {{"any:53"}, "[2001:db8::9]:53", true},
      {{"0.0.0.0:5353"}, "9.9.9.9:53", true},  // an unspecified entry matches port 53 only
      {{"0.0.0.0:5353"}, "9.9.9.9:5353", false},
      {{"8.8.8.8:53"}, "8.8.8.8:53", true},
      {{"8.8.8.8:53"}, "8.8.4.4:53", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlerFor(c.list).ShouldHijackDns(ap(c.destination)), c.hijacked) << c.destination;
  }
}

TEST(TunRanges, UserIdRanges) {
  auto r = parseRange(uidToRange({1000}), {"2000:2999"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (tunstack::UIDRange{1000, 1000}));
  EXPECT_EQ((*r)[1], (tunstack::UIDRange{2000, 2999}));
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"1000", "missing ':' in range: 1000"},
      {":1000", "missing range start: :1000"},
      {"1000:", "missing range end: 1000:"},
      {"x:1", "parse range start: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"1:99999999999", "parse range end: strconv.ParseUint: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto bad = parseRange({}, {"1:2", c.text});
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().Message(), c.error);
  }
}

// A local DNS handler answering every A question with count addresses.
class ManyAnswers final : public component::resolver::LocalServer {
 public:
  explicit ManyAnswers(int count) : count_(count) {}
  Task<Result<Msg>> ServeMsg(Context, Msg m) override {
    Msg reply = m.Clone();
    for (int i = 0; i < count_; ++i) {
      dns::AppendAddressRR(reply, m, component::resolver::dnsclient::TypeA,
                           net::IP(net::IPv4(static_cast<uint32_t>(0x0a000000 + i))), 60);
    }
    co_return reply;
  }

 private:
  int count_;
};

struct LocalServerSwap {
  explicit LocalServerSwap(component::resolver::LocalServerPtr s)
      : old(component::resolver::DefaultLocalServer.exchange(s)) {}
  ~LocalServerSwap() { component::resolver::DefaultLocalServer.store(old); }
  component::resolver::LocalServerPtr old;
};

std::vector<uint8_t> query(const char* name) {
  auto q = component::resolver::dnsclient::NewQuery(name, component::resolver::dnsclient::TypeA);
  return *q->Pack();
}

TEST(TunDns, RepliesFailuresAndTruncation) {
  const auto wire = query("a.test");
  const auto id = Msg::Unpack(wire)->Id();
  {
    LocalServerSwap none(nullptr);
    auto reply = RunSync(RelayDnsPacket(Context::Background(), wire, true));
    ASSERT_TRUE(reply);
    auto m = Msg::Unpack(*reply);
    EXPECT_EQ(m->Rcode(), 2);
    EXPECT_EQ(m->Id(), id);
    EXPECT_EQ(m->FirstQuestion()->name, "a.test.");
  }
  LocalServerSwap many(std::make_shared<ManyAnswers>(300));
  // Over UDP the reply is larger than the client takes: TC set, no records, never cut.
  auto udp = RunSync(RelayDnsPacket(Context::Background(), wire, true));
  ASSERT_TRUE(udp);
  auto cut = Msg::Unpack(*udp);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->Truncated());
  EXPECT_EQ(cut->Id(), id);
  // Over TCP it comes whole.
  auto tcp = RunSync(RelayDnsPacket(Context::Background(), wire, false));
  ASSERT_TRUE(tcp);
  EXPECT_FALSE(Msg::Unpack(*tcp)->Truncated());
  EXPECT_EQ(component::resolver::dnsclient::AnswerAddrs(*Msg::Unpack(*tcp)).size(), 300u);
  // Something that is no DNS message is an error.
  const std::vector<uint8_t> junk{1, 2, 3};
  EXPECT_FALSE(RunSync(RelayDnsPacket(Context::Background(), junk, true)));
}

// DNS over TCP to a hijack target: answered message by message; a zero length is the parser's
// error, a length past the buffer ends the connection quietly.
TEST(TunDns, OverTCP) {
  LocalServerSwap many(std::make_shared<ManyAnswers>(1));
  auto h = handlerFor({"any:53"});
  auto serve = [&](std::vector<uint8_t> sent) {
    auto [client, server] = common::net::Pipe();
    auto run = [&h, server = server](std::vector<uint8_t>) -> Task<Status> {
      auto served = h.NewConnection(Context::Background(), server, {{}, ap("198.18.0.1:40000"), ap("9.9.9.9:53")});
      co_return co_await std::move(served);
    };
    auto result = std::async(std::launch::async, [&] { return RunSync(run({})); });
    auto io = [client = client, sent]() -> Task<std::vector<uint8_t>> {
      (void)co_await client->Write(sent);
      (void)client->CloseWrite();
      std::vector<uint8_t> got, buf(4096);
      for (;;) {
        auto n = co_await client->Read(buf);
        if (!n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      co_return got;
    };
    auto got = RunSync(io());
    return std::pair{result.get(), got};
  };
  auto q = query("a.test");
  std::vector<uint8_t> framed{static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  // Two queries, then the client's end: two answers and a quiet end.
  std::vector<uint8_t> two = framed;
  two.insert(two.end(), framed.begin(), framed.end());
  {
    auto [st, got] = serve(two);
    EXPECT_TRUE(st);
    ASSERT_GT(got.size(), 2u);
    const size_t first = static_cast<size_t>(got[0] << 8 | got[1]);
    EXPECT_EQ(got.size(), 2 * (2 + first));
  }
  {
    auto [st, got] = serve({0, 0});
    EXPECT_FALSE(st);
    EXPECT_TRUE(got.empty());
  }
  {
    auto [st, got] = serve({0x4e, 0x20});  // 20000
    EXPECT_TRUE(st);
    EXPECT_TRUE(got.empty());
  }
}

TEST(TunOpen, RetriesOnlySlowFailures) {
  testing_support::LogCapture log;
  int calls = 0;
  auto quick = tunOpen({}, [&](const tunstack::Options&) -> Result<tunstack::TunPtr> {
    ++calls;
    return common::errors::Fail(Error("no device"));
  });
  EXPECT_FALSE(quick);
  EXPECT_EQ(calls, 1);
  calls = 0;
  auto slow = tunOpen({}, [&](const tunstack::Options&) -> Result<tunstack::TunPtr> {
    ++calls;
    std::this_thread::sleep_for(1050ms);
    return common::errors::Fail(Error("busy"));
  });
  EXPECT_FALSE(slow);
  EXPECT_EQ(calls, 3);
  int warned = 0;
  for (const auto& e : log.Take()) warned += e.Payload.find("Start Tun interface timeout: busy [retrying") == 0;
  EXPECT_EQ(warned, 3);
}

bool linkExists(const std::string& name) {
  return testing_support::CommandOutput("ip -o link show " + name + " 2>/dev/null").find(name) != std::string::npos;
}

// In a namespace of the test's own: the inbound's description and defaults, and a stack that is
// not in the build removing the device it had opened.
TEST(TunListener, StartsDescribesAndCleansUp) {
  if (!testing_support::InNetns()) return testing_support::RerunInNetns();
  ASSERT_TRUE(testing_support::Sh("ip link set lo up"));
  config::Tun record{.Enable = true,
                     .Stack = constant::TUNStack::System,
                     .Inet4Address = {config::ListenPrefix{prefix("198.18.0.1", 30)}}};
  auto l = NewListener(tunnel::TCPIn(), tunnel::UDPIn(), {}, record);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->Address(), "Zeph([198.18.0.1/30],[]), mtu: 9000, auto route: false, ip stack: System");
  EXPECT_EQ((*l)->Config().Device, "Zeph");
  EXPECT_TRUE(linkExists("Zeph"));
  EXPECT_TRUE((*l)->Close());
  EXPECT_FALSE(linkExists("Zeph"));

  record.Stack = constant::TUNStack::Gvisor;
  auto g = NewListener(tunnel::TCPIn(), tunnel::UDPIn(), {}, record);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "gVisor is not included in this build, rebuild with -tags with_gvisor");
  EXPECT_FALSE(linkExists("Zeph"));

  record.Stack = constant::TUNStack::System;
  record.IncludeUIDRange = {"1000:"};
  auto r = NewListener(tunnel::TCPIn(), tunnel::UDPIn(), {}, record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse include_uid_range: missing range end: 1000:");
}

}  // namespace
}  // namespace core::listener::tun
