#include <gtest/gtest.h>

#include <thread>

#include "core/common/task/channel.hpp"
#include "core/common/task/context.hpp"
#include "core/common/value/yaml.hpp"
#include "core/listener/inbound/options.hpp"
#include "core/listener/listener.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace core::listener {
namespace {

namespace value = common::value;

Result<constant::InboundListenerPtr> parse(const std::string& yaml, bool allowLan = false) {
  auto v = value::FromYamlText(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return Fail(v.error());
  return ParseListener(v->AsMapping(), allowLan);
}

// The JSON form that decides equality.
std::string json(const constant::InboundListenerPtr& l) {
  return dynamic_cast<const inbound::Config&>(*l->Config()).JSON();
}

int countStarting(const std::vector<log::Event>& events, const std::string& prefix) {
  int n = 0;
  for (const auto& ev : events) n += ev.Payload.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(ParseListener, EntriesFailWithTheirReason) {
  struct Case {
    std::string yaml, error;
  };
  const Case cases[] = {
      {"{name: a, port: 1}", "missing type"},
      {"{type: 3, port: 1}", "missing type"},
      {"{type: HTTP, port: 1}", "unsupport proxy type: HTTP"},
      {"{type: shadowsocks, port: 1, cipher: aes-128-gcm}", "key 'password' missing"},
      {"{type: http, listen: localhost, port: 1}", "localhost"},
      {"{type: tun, stack: other}", "invalid tun stack"},
      {"{type: tun, inet4_address: [198.18.0.1/33]}", "198.18.0.1/33"},
      {"{type: tunnel, port: 1, target: 1.1.1.1:53}", "key 'network' missing"},
  };
  for (const auto& c : cases) {
    auto l = parse(c.yaml);
    ASSERT_FALSE(l) << c.yaml;
    EXPECT_NE(l.error().Message().find(c.error), std::string::npos) << c.yaml << ": " << l.error().Message();
  }
}

TEST(ParseListener, DefaultsKeysAndListenAddresses) {
  struct Case {
    std::string yaml;
    bool allowLan;
    std::string raw, jsonPart;
  };
  const Case cases[] = {
      {"{type: http, port: 7000}", false, "127.0.0.1:7000", R"("NameStr":"","Listen":"127.0.0.1")"},
      {"{type: http, port: 7000}", true, "0.0.0.0:7000", R"("Listen":"0.0.0.0")"},
      {"{type: socks, name: s, listen: '::1', port: 7000}", false, "[::1]:7000", R"("UDP":true)"},
      {"{type: socks, port: 7000, udp: false}", false, "127.0.0.1:7000", R"("UDP":false)"},
      {"{type: mixed, port: '7001'}", false, "127.0.0.1:7001", R"("Port":7001)"},
      {"{type: tuic, port: 1, token: [t], certificate: c, private-key: k, max-idle-time: '20000'}", false,
       "127.0.0.1:1", R"("MaxIdleTime":20000,"AuthenticationTimeout":1000,"ALPN":["h3"],"MaxUdpRelayPacketSize":1500)"},
      {"{type: tun, inet4_address: [198.18.0.1/16]}", false, "127.0.0.1:0", R"("Inet4Address":["198.18.0.1/16"])"},
      {"{type: tun, inet4-address: [198.18.0.1/16]}", false, "127.0.0.1:0", R"("Inet4Address":["198.18.0.1/16"])"},
      {"{type: tun}", false, "127.0.0.1:0", R"("Stack":"gVisor","DNSHijack":["0.0.0.0:53"])"},
      {"{type: vmess, port: 2, users: [{username: u, uuid: x, alterId: 0}]}", false, "127.0.0.1:2",
       R"("Users":[{"Username":"u","UUID":"x","AlterID":0}])"},
      {"{type: tunnel, port: 3, network: [tcp, udp], target: 1.1.1.1:53, proxy: p, rule: r}", false, "127.0.0.1:3",
       R"("SpecialRules":"r","SpecialProxy":"p","Network":["tcp","udp"],"Target":"1.1.1.1:53")"},
  };
  for (const auto& c : cases) {
    auto l = parse(c.yaml, c.allowLan);
    ASSERT_TRUE(l) << c.yaml << ": " << l.error().Message();
    EXPECT_EQ((*l)->RawAddress(), c.raw) << c.yaml;
    EXPECT_NE(json(*l).find(c.jsonPart), std::string::npos) << c.yaml << " gives " << json(*l);
  }
}

TEST(ParseListener, ConfigurationsEqualOnlyWithTheSameTypeAndKeys) {
  auto a = *parse("{type: http, name: a, port: 7000}");
  struct Case {
    std::string yaml;
    bool equal;
  };
  const Case cases[] = {
      {"{type: http, name: a, port: 7000}", true},
      {"{type: http, name: a, port: 7000, rule: r}", false},
      {"{type: http, name: a, port: 7000, proxy: p}", false},
      {"{type: redir, name: a, port: 7000}", false},  // the same keys under another type
      {"{type: http, name: a, port: 7001}", false},
  };
  for (const auto& c : cases) {
    auto b = parse(c.yaml);
    ASSERT_TRUE(b) << c.yaml;
    EXPECT_EQ(a->Config()->Equal(*(*b)->Config()), c.equal) << c.yaml;
  }
}

std::map<std::string, constant::InboundListenerPtr> named(const std::vector<std::string>& yamls) {
  std::map<std::string, constant::InboundListenerPtr> out;
  for (const auto& y : yamls) {
    auto l = parse(y);
    EXPECT_TRUE(l) << y;
    if (l) out[(*l)->Name()] = *l;
  }
  return out;
}

TEST(PatchInboundListeners, KeepsRestartsAndDropsByName) {
  tunnel::Start();
  const int p1 = testing_support::FreePort(), p2 = testing_support::FreePort(), p3 = testing_support::FreePort();
  const std::string a = "{type: socks, name: a, port: " + std::to_string(p1) + "}";
  const std::string b = "{type: http, name: b, port: " + std::to_string(p2) + "}";
  testing_support::LogCapture log;
  auto patch = [](const std::vector<std::string>& list) {
    PatchInboundListeners(named(list), tunnel::TCPIn(), tunnel::UDPIn(), tunnel::NatTable(), true);
  };
  patch({a, b});
  auto first = log.Take();
  EXPECT_EQ(countStarting(first, "SOCKS[a] proxy listening at: 127.0.0.1:" + std::to_string(p1)), 1);
  EXPECT_EQ(countStarting(first, "HTTP[b] proxy listening at: 127.0.0.1:" + std::to_string(p2)), 1);

  // The same list again: nothing restarts, nothing is logged.
  patch({a, b});
  EXPECT_EQ(countStarting(log.Take(), ""), 0);

  // Only b's port changes: only b restarts, and its old port is free.
  patch({a, "{type: http, name: b, port: " + std::to_string(p3) + "}"});
  auto changed = log.Take();
  EXPECT_EQ(countStarting(changed, "HTTP[b] proxy listening at: 127.0.0.1:" + std::to_string(p3)), 1);
  EXPECT_EQ(countStarting(changed, "SOCKS[a]"), 0);
  EXPECT_TRUE(common::net::Listen("tcp", "127.0.0.1:" + std::to_string(p2)));

  // A name whose port is taken fails with the manager's line; reverting starts it again.
  patch({a, "{type: http, name: b, port: " + std::to_string(p1) + "}"});
  EXPECT_EQ(countStarting(log.Take(), "Listener b listen err: "), 1);
  patch({a, "{type: http, name: b, port: " + std::to_string(p3) + "}"});
  EXPECT_EQ(countStarting(log.Take(), "HTTP[b] proxy listening at: "), 1);

  // A mixed listener whose UDP port is taken fails whole and leaves its TCP port free.
  auto udpTaken = common::net::ListenUdp(*common::net::ParseAddrPort("127.0.0.1:" + std::to_string(p2)));
  ASSERT_TRUE(udpTaken);
  patch({a, "{type: mixed, name: b, port: " + std::to_string(p2) + "}"});
  EXPECT_EQ(countStarting(log.Take(), "Listener b listen err: "), 1);
  // The failed listener's TCP socket may still be closing on a loaded machine: give it a moment.
  bool tcpFree = false;
  for (int i = 0; i < 50 && !tcpFree; ++i) {
    tcpFree = static_cast<bool>(common::net::Listen("tcp", "127.0.0.1:" + std::to_string(p2)));
    if (!tcpFree) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(tcpFree);
  (void)(*udpTaken)->Close();

  // Names no longer listed close.
  patch({});
  EXPECT_TRUE(common::net::Listen("tcp", "127.0.0.1:" + std::to_string(p1)));
  EXPECT_TRUE(common::net::Listen("tcp", "127.0.0.1:" + std::to_string(p3)));
}

}  // namespace
}  // namespace core::listener

namespace core::listener {
namespace {

// Every connection of a named listener carries its name, rule set and proxy.
TEST(PatchInboundListeners, ConnectionsCarryTheListenersNameRuleAndProxy) {
  auto tcpIn = std::make_shared<common::task::Channel<constant::ConnContextPtr>>(4);
  auto udpIn = std::make_shared<common::task::Channel<constant::PacketAdapterPtr>>(4);
  const int port = testing_support::FreePort();
  auto list = named({"{type: tunnel, name: fwd, port: " + std::to_string(port) +
                     ", network: [tcp], target: 192.0.2.9:25, rule: sub, proxy: via}"});
  PatchInboundListeners(list, tcpIn, udpIn, nullptr, true);
  auto c = common::task::RunSync(common::net::DialTcp(
      common::task::Context::Background(), *common::net::ParseAddrPort("127.0.0.1:" + std::to_string(port))));
  ASSERT_TRUE(c) << c.error().Message();
  auto record = common::task::RunSync(tcpIn->Receive());
  ASSERT_TRUE(record);
  const auto m = (*record)->Metadata();
  EXPECT_EQ(m->InName, "fwd");
  EXPECT_EQ(m->SpecialRules, "sub");
  EXPECT_EQ(m->SpecialProxy, "via");
  EXPECT_EQ(m->RemoteAddress(), "192.0.2.9:25");
  PatchInboundListeners({}, tcpIn, udpIn, nullptr, true);
}

}  // namespace
}  // namespace core::listener
