// The VMess inbound with a stand-in tunnel that echoes: our own client, and v2ray 4.34 as the
// client (a SOCKS inbound feeding a VMess outbound) with and without its Mux.Cool.
#include "core/listener/vmess/vmess.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outbound/socks5.hpp"
#include "core/adapter/outbound/vmess.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/bufferedconn.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/v2ray.hpp"

namespace core::listener::vmess {
namespace {

using namespace std::chrono_literals;
using common::task::Context;
using common::task::RunSync;
using common::task::Task;
using URLParts = std::tuple<std::string, std::string, std::string>;
using testing_support::kVmessTestUUID;
using testing_support::meta;
using testing_support::roundTrip;
using Bytes = std::vector<uint8_t>;

// Echoes every stream and datagram it is given, and keeps the records it saw.
class EchoTunnel {
 public:
  EchoTunnel() {
    common::task::Spawn(serveTCP(tcp, seen), "echo tunnel tcp");
    common::task::Spawn(serveUDP(udp, seen), "echo tunnel udp");
  }
  ~EchoTunnel() {
    tcp->Close();
    udp->Close();
  }
  struct Seen {
    std::mutex mu;
    std::vector<constant::Metadata> records;
  };
  std::vector<constant::Metadata> Records() {
    std::lock_guard l(seen->mu);
    return seen->records;
  }

  constant::TCPQueue tcp = std::make_shared<common::task::Channel<constant::ConnContextPtr>>(16);
  constant::UDPQueue udp = std::make_shared<common::task::Channel<constant::PacketAdapterPtr>>(16);
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

 private:
  static Task<void> echo(std::shared_ptr<net::BufferedConn> c) {
    Bytes buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (auto w = co_await c->Write(std::span(buf).first(*n)); !w) break;
    }
    (void)c->Close();
  }
  static Task<void> serveTCP(constant::TCPQueue q, std::shared_ptr<Seen> seen) {
    for (;;) {
      auto c = co_await q->Receive();
      if (!c) co_return;
      {
        std::lock_guard l(seen->mu);
        seen->records.push_back(*(*c)->Metadata());
      }
      common::task::Spawn(echo((*c)->Conn()), "echo");
    }
  }
  static Task<void> serveUDP(constant::UDPQueue q, std::shared_ptr<Seen> seen) {
    for (;;) {
      auto p = co_await q->Receive();
      if (!p) co_return;
      auto m = (*p)->Metadata();
      {
        std::lock_guard l(seen->mu);
        seen->records.push_back(*m);
      }
      Bytes data((*p)->Data().begin(), (*p)->Data().end());
      auto from = m->UDPAddr().value_or(net::AddrPort{});
      (void)co_await (*p)->WriteBack(data, from);
      (*p)->Drop();
    }
  }
};

VmessServer serverConfig(const std::string& listen, int alterId = 0) {
  return VmessServer{true, listen, {{"user", kVmessTestUUID, alterId}}};
}

adapter::outbound::VmessOption clientOption(uint16_t port, std::string cipher, int alterId = 0) {
  adapter::outbound::VmessOption o;
  o.Name = "vm";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kVmessTestUUID;
  o.AlterID = alterId;
  o.Cipher = std::move(cipher);
  o.UDP = true;
  return o;
}

uint16_t portOf(const Listener& l, size_t i = 0) { return l.AddrList().at(i).ip->port; }

// A datagram through pc to `to` and its echo.
std::string udpEcho(constant::PacketConn& pc, net::AddrPort to, const std::string& text) {
  return RunSync([](constant::PacketConn& pc, net::AddrPort to, std::string text) -> Task<std::string> {
    Bytes out(text.begin(), text.end());
    if (auto w = co_await pc.WriteTo(out, to); !w) co_return "write: " + w.error().Message();
    Bytes buf(2048);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto r = co_await common::task::WithContext(ctx, pc.ReadFrom(buf));
    cancel();
    if (!r) co_return "read: " + r.error().Message();
    if (r->second != to) co_return "from " + r->second.String();
    co_return std::string(buf.begin(), buf.begin() + r->first);
  }(pc, to, text));
}

TEST(VmessInbound, OurClientEveryCipherHeaderAndUDPEncoding) {
  EchoTunnel tunnel;
  auto l = New(serverConfig("127.0.0.1:0", 2), tunnel.tcp, tunnel.udp);
  ASSERT_TRUE(l) << l.error().Message();
  struct Case {
    std::string cipher;
    int alterId;
    bool padding, authLen;
  };
  const Case cases[] = {{"aes-128-gcm", 0, true, true},
                        {"chacha20-poly1305", 0, true, true},
                        {"chacha20-poly1305", 0, false, false},
                        {"none", 0, false, false},
                        {"zero", 0, false, false},
                        {"aes-128-cfb", 0, false, false},
                        {"aes-128-gcm", 2, true, false},
                        {"aes-128-cfb", 2, false, false}};
  for (const auto& c : cases) {
    auto o = clientOption(portOf(**l), c.cipher, c.alterId);
    o.GlobalPadding = c.padding;
    o.AuthenticatedLength = c.authLen;
    auto v = *adapter::outbound::NewVmess(o);
    auto conn = RunSync(v->DialContext(Context::Background(), meta("dest.test", "", 8080), {}));
    ASSERT_TRUE(conn) << c.cipher << ": " << conn.error().Message();
    std::string big(70000, 'z');
    EXPECT_EQ(roundTrip(**conn, big), big) << c.cipher << " alterId " << c.alterId;
    (void)(*conn)->Close();
  }
  auto records = tunnel.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].InName, "DEFAULT-VMESS");
  EXPECT_EQ(records[0].Type, constant::Type::VMESS);
  EXPECT_EQ(records[0].Host, "dest.test");
  EXPECT_EQ(records[0].DstPort, "8080");

  // UDP: plain, XUDP (many destinations on one stream) and packet-address.
  for (int mode = 0; mode < 3; ++mode) {
    auto o = clientOption(portOf(**l), "aes-128-gcm");
    o.XUDP = mode == 1;
    o.PacketAddr = mode == 2;
    auto v = *adapter::outbound::NewVmess(o);
    auto udpMeta = meta("", "10.9.8.7", 53);
    udpMeta->NetWork = constant::NetWork::UDP;
    auto pc = RunSync(v->ListenPacketContext(Context::Background(), udpMeta, {}));
    ASSERT_TRUE(pc) << pc.error().Message();
    EXPECT_EQ(udpEcho(**pc, *net::ParseAddrPort("10.9.8.7:53"), "one"), "one") << mode;
    if (mode > 0) {
      EXPECT_EQ(udpEcho(**pc, *net::ParseAddrPort("10.9.8.6:54"), "two"), "two") << mode;
    }
    (void)(*pc)->Close();
  }
  EXPECT_TRUE((*l)->Close());
}

TEST(VmessInbound, BadClientsGetNothingBack) {
  EchoTunnel tunnel;
  auto l = New(serverConfig("127.0.0.1:0"), tunnel.tcp, tunnel.udp);
  ASSERT_TRUE(l);
  auto wrong = clientOption(portOf(**l), "aes-128-gcm");
  wrong.UUID = "some other user";
  auto v = *adapter::outbound::NewVmess(wrong);
  auto conn = RunSync(v->DialContext(Context::Background(), meta("", "127.0.0.1", 80), {}));
  ASSERT_TRUE(conn);
  // The server reads the bounded drain amount and closes without a byte of answer.
  (void)RunSync((*conn)->Write(Bytes(4096, 'x')));
  EXPECT_EQ(testing_support::readSome(**conn), "");
  EXPECT_TRUE(tunnel.Records().empty());
}

TEST(VmessInbound, ListenAddressesAndConfig) {
  EchoTunnel tunnel;
  auto l = New(serverConfig("127.0.0.1:0,127.0.0.1:0"), tunnel.tcp, tunnel.udp);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->AddrList().size(), 2u);
  EXPECT_EQ(
      (*l)->Config(),
      Sprintf(
          R"({"Enable":true,"Listen":"127.0.0.1:0,127.0.0.1:0","Users":[{"Username":"user","UUID":"%s","AlterID":0}]})",
          kVmessTestUUID));
  // The second address is taken: New fails and the first is free again.
  uint16_t taken = portOf(**l, 1);
  uint16_t free = testing_support::FreePort();
  auto conflicting = New(serverConfig(Sprintf("127.0.0.1:%d,127.0.0.1:%d", free, taken)), tunnel.tcp, tunnel.udp);
  EXPECT_FALSE(conflicting);
  auto again = New(serverConfig(Sprintf("127.0.0.1:%d", free)), tunnel.tcp, tunnel.udp);
  EXPECT_TRUE(again);
  EXPECT_FALSE(New(VmessServer{true, "127.0.0.1:0", {{"u", "", 0}}}, tunnel.tcp, tunnel.udp));

  auto u = ParseVmessURL("vmess://name:27848739-7e62-4138-9fd3-098a63964b6b@127.0.0.1:10086");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, URLParts("127.0.0.1:10086", "name", "27848739-7e62-4138-9fd3-098a63964b6b"));
  EXPECT_EQ(*ParseVmessURL("vmess://127.0.0.1:1"), URLParts("127.0.0.1:1", "", ""));
}

std::string v2rayClientConfig(uint16_t socks, uint16_t server, int alterId, bool mux) {
  return Sprintf(R"({"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": %d, "protocol": "socks", "settings": {"udp": true, "ip": "127.0.0.1"}}],
 "outbounds": [{"protocol": "vmess",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": %d,
     "users": [{"id": "%s", "alterId": %d, "security": "auto"}]}]},
   "mux": {"enabled": %v, "concurrency": 8}}]})",
                 socks, server, kVmessTestUUID, alterId, mux);
}

TEST(VmessInbound, V2RayClientWithAndWithoutMux) {
  struct Case {
    int alterId;
    bool mux;
    std::vector<std::string> env;
  };
  const Case cases[] = {{0, false, {}}, {0, true, {}}, {4, false, {}}, {0, false, {"V2RAY_VMESS_AEAD_DISABLED=true"}}};
  for (const auto& c : cases) {
    EchoTunnel tunnel;
    auto l = New(serverConfig("127.0.0.1:0", 4), tunnel.tcp, tunnel.udp);
    ASSERT_TRUE(l);
    uint16_t socksPort = testing_support::FreePort();
    testing_support::V2Ray peer(v2rayClientConfig(socksPort, portOf(**l), c.alterId, c.mux), {socksPort}, c.env);
    ASSERT_TRUE(peer.Ready()) << peer.Log();
    adapter::outbound::Socks5Option so;
    so.Name = "socks";
    so.Server = "127.0.0.1";
    so.Port = socksPort;
    so.UDP = true;
    auto socks = *adapter::outbound::NewSocks5(so);
    std::string name = Sprintf("alterId %d mux %v", c.alterId, c.mux);
    for (int i = 0; i < 2; ++i) {
      auto conn = RunSync(socks->DialContext(Context::Background(), meta("echo.test", "", 443), {}));
      ASSERT_TRUE(conn) << name << ": " << conn.error().Message();
      std::string big(100000, 'q');
      EXPECT_EQ(roundTrip(**conn, big), big) << name;
      (void)(*conn)->Close();
    }
    auto udpMeta = meta("", "10.1.1.1", 53);
    udpMeta->NetWork = constant::NetWork::UDP;
    auto pc = RunSync(socks->ListenPacketContext(Context::Background(), udpMeta, {}));
    ASSERT_TRUE(pc) << pc.error().Message();
    EXPECT_EQ(udpEcho(**pc, *net::ParseAddrPort("10.1.1.1:53"), "datagram"), "datagram") << name << "\n" << peer.Log();
    (void)(*pc)->Close();
    auto records = tunnel.Records();
    ASSERT_GE(records.size(), 2u) << name;
    EXPECT_EQ(records[0].InName, "DEFAULT-VMESS") << name;
    EXPECT_EQ(records[0].Host, "echo.test") << name;
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace core::listener::vmess
