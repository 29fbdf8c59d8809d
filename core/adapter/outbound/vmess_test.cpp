// The VMess adapter against v2ray 4.34 (a vmess inbound to a freedom outbound on loopback).
#include "core/adapter/outbound/vmess.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/echo_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/v2ray.hpp"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::kVmessTestUUID;
using testing_support::meta;
using testing_support::roundTrip;
using Bytes = std::vector<uint8_t>;

VmessOption option(uint16_t port, std::string cipher, int alterId = 0) {
  VmessOption o;
  o.Name = "vm";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kVmessTestUUID;
  o.AlterID = alterId;
  o.Cipher = std::move(cipher);
  o.UDP = true;
  return o;
}

std::string serverConfig(uint16_t aead, uint16_t legacy) {
  return Sprintf(R"({"log": {"loglevel": "warning"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": %d, "protocol": "vmess", "settings": {"clients": [{"id": "%s", "alterId": 0}]}},
  {"listen": "127.0.0.1", "port": %d, "protocol": "vmess", "settings": {"clients": [{"id": "%s", "alterId": 1}]}}],
 "outbounds": [{"protocol": "freedom"}]})",
                 aead, kVmessTestUUID, legacy, kVmessTestUUID);
}

constant::MetadataPtr udpMeta(const std::string& host, const std::string& ip, uint16_t port) {
  auto m = meta(host, ip, port);
  m->NetWork = constant::NetWork::UDP;
  return m;
}

// One DNS question through pc to dns; the answer's last four bytes (the A record), or the error.
std::string askA(constant::PacketConn& pc, net::AddrPort dns) {
  return RunSync([](constant::PacketConn& pc, net::AddrPort dns) -> Task<std::string> {
    auto q = testing_support::DNSQuery("a.test");
    if (auto w = co_await pc.WriteTo(q, dns); !w) co_return "write: " + w.error().Message();
    Bytes buf(2048);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto r = co_await common::task::WithContext(ctx, pc.ReadFrom(buf));
    cancel();
    if (!r) co_return "read: " + r.error().Message();
    if (r->second != dns) co_return "from " + r->second.String();
    if (r->first < 4) co_return "short answer";
    co_return Sprintf("%d.%d.%d.%d", buf[r->first - 4], buf[r->first - 3], buf[r->first - 2], buf[r->first - 1]);
  }(pc, dns));
}

class VmessAdapterInterop : public ::testing::Test {
 protected:
  uint16_t aeadPort = testing_support::FreePort(), legacyPort = testing_support::FreePort();
  testing_support::EchoServer echo;
  testing_support::V2Ray peer{serverConfig(aeadPort, legacyPort), {aeadPort, legacyPort}};
};

TEST_F(VmessAdapterInterop, TCPForEachCipherAndBothHeaders) {
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  struct Case {
    std::string cipher;
    int alterId;
  };
  const Case cases[] = {{"aes-128-gcm", 0}, {"AES-128-GCM", 0}, {"chacha20-poly1305", 0}, {"none", 0},
                        {"auto", 0},        {"zero", 0},        {"aes-128-gcm", 1},       {"auto", 1}};
  for (const auto& c : cases) {
    auto v = NewVmess(option(c.alterId ? legacyPort : aeadPort, c.cipher, c.alterId));
    ASSERT_TRUE(v) << c.cipher;
    for (auto m : {meta("", "127.0.0.1", echo.Port()), meta("localhost", "", echo.Port())}) {
      auto conn = RunSync((*v)->DialContext(Context::Background(), m, {}));
      ASSERT_TRUE(conn) << c.cipher << ": " << conn.error().Message();
      EXPECT_EQ((*conn)->Chains(), (constant::Chain{"vm"}));
      EXPECT_EQ(roundTrip(**conn, "via vmess " + c.cipher), "via vmess " + c.cipher) << c.cipher << " " << c.alterId;
    }
  }
}

TEST_F(VmessAdapterInterop, TLSInFrontWithAPinnedCertificate) {
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  testing_support::TlsFront front(aeadPort);
  ASSERT_TRUE(front.Ready());
  auto o = option(front.Port(), "aes-128-gcm");
  o.TLS = true;
  o.Fingerprint = front.Fingerprint();
  auto v = NewVmess(o);
  ASSERT_TRUE(v) << v.error().Message();
  auto conn = RunSync((*v)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(roundTrip(**conn, "through tls"), "through tls");
  // The wrong pin is refused before any VMess byte is sent.
  o.Fingerprint = std::string(95, 'A');
  for (size_t i = 2; i < o.Fingerprint.size(); i += 3) o.Fingerprint[i] = ':';
  auto bad = RunSync((*NewVmess(o))->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  EXPECT_FALSE(bad);
}

TEST_F(VmessAdapterInterop, UDPToDnsmasqPlainAndXUDP) {
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3"});
  ASSERT_TRUE(dns.Ready());
  auto server = *net::ParseAddrPort(dns.Server());
  for (bool xudp : {false, true}) {
    auto o = option(aeadPort, "aes-128-gcm");
    o.XUDP = xudp;
    auto v = *NewVmess(o);
    EXPECT_EQ(v->SupportXUDP(), xudp);
    auto pc = RunSync(v->ListenPacketContext(Context::Background(), udpMeta("", "127.0.0.1", dns.Port()), {}));
    ASSERT_TRUE(pc) << pc.error().Message();
    EXPECT_EQ(askA(**pc, server), "10.1.2.3") << "xudp " << xudp;
    (void)(*pc)->Close();
  }
}

TEST(VmessAdapter, OptionRules) {
  auto o = option(1, "aes-128-gcm");
  o.PacketEncoding = "xudp";
  o.PacketAddr = true;
  auto v = *NewVmess(o);
  EXPECT_TRUE(v->Option().XUDP);
  EXPECT_FALSE(v->Option().PacketAddr);
  o = option(1, "aes-128-gcm");
  o.PacketEncoding = "packetaddr";
  EXPECT_TRUE((*NewVmess(o))->Option().PacketAddr);
  o = option(1, "aes-128-gcm");
  o.Network = "h2";
  EXPECT_TRUE((*NewVmess(o))->Option().TLS);
  EXPECT_EQ(NewVmess(option(1, "rc4")).error().Message(), "unknown security type: rc4");
  auto noUser = option(1, "auto");
  noUser.UUID = "";
  EXPECT_FALSE(NewVmess(noUser));
  // A user id that is not a UUID is accepted (it becomes a name-based one) and never echoed.
  auto named = option(1, "bogus");
  named.UUID = "secret-user-text";
  auto err = NewVmess(named);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message().find("secret-user-text"), std::string::npos);
}

TEST(VmessAdapter, UnresolvableUDPHostFailsBeforeDialing) {
  auto v = *NewVmess(option(testing_support::FreePort(), "aes-128-gcm"));
  auto pc = RunSync(v->ListenPacketContext(Context::Background(), udpMeta("no-such-host.invalid", "", 53), {}));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "can't resolve ip");
}

TEST(VmessAdapter, PlainUDPRefusesOtherDestinations) {
  auto [a, b] = net::Pipe();
  vmessPacketConn pc(a, *net::ParseAddrPort("10.0.0.1:53"));
  auto w = RunSync(pc.WriteTo(Bytes{1}, *net::ParseAddrPort("10.0.0.1:54")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "udp packet dropped due to mismatched remote address");
  EXPECT_TRUE(RunSync(pc.WriteTo(Bytes{1}, *net::ParseAddrPort("10.0.0.1:53"))));
}

}  // namespace
}  // namespace core::adapter::outbound
