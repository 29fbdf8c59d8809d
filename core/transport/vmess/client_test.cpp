// The client against v2ray 4.34: every security, the AEAD and the legacy header, TCP and UDP.
#include "core/transport/vmess/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/echo_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/v2ray.hpp"

namespace core::transport::vmess {
namespace {

using common::task::Context;
using common::task::RunSync;
using testing_support::kVmessTestUUID;
using Bytes = std::vector<uint8_t>;

// Both inbounds accept the same user and differ in port and alterId, so the port a test dials
// decides which kind of header the server expects. The arguments must follow the order of the
// placeholders: port, id, port, id.
std::string serverConfig(uint16_t aead, uint16_t legacy) {
  return Sprintf(R"({"log": {"loglevel": "warning"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": %d, "protocol": "vmess", "settings": {"clients": [{"id": "%s", "alterId": 0}]}},
  {"listen": "127.0.0.1", "port": %d, "protocol": "vmess", "settings": {"clients": [{"id": "%s", "alterId": 4}]}}],
 "outbounds": [{"protocol": "freedom"}]})",
                 aead, kVmessTestUUID, legacy, kVmessTestUUID);
}

Task<Result<std::shared_ptr<BodyConn>>> dial(std::shared_ptr<const Client> c, uint16_t port, uint8_t command,
                                             socks5::Addr target, bool early) {
  auto t = co_await net::DialTcp(Context::Background(), {net::IPv4::loopback(), port});
  if (!t) co_return Fail(t.error());
  co_return co_await c->DialConn(*t, command, target, early);
}

// Writes data and reads back as much; the text of the first failure otherwise.
std::string echo(const std::shared_ptr<BodyConn>& c, const Bytes& data) {
  // The whole of data is written before the first read, and ReadFull then waits for exactly as
  // many bytes, so a reply that ends early shows up as a read error and not as different bytes.
  return RunSync([](std::shared_ptr<BodyConn> c, Bytes data) -> Task<std::string> {
    if (auto w = co_await c->Write(data); !w) co_return "write: " + w.error().Message();
    Bytes got(data.size());
    if (auto r = co_await net::ReadFull(*c, got); !r) co_return "read: " + r.error().Message();
    co_return got == data ? "ok" : "different bytes";
  }(c, data));
}

class VmessClientInterop : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, and peer's initializer reads both
  // ports, so they have to stay above it.
  uint16_t aeadPort = testing_support::FreePort(), legacyPort = testing_support::FreePort();
  testing_support::EchoServer echoServer;
  testing_support::V2Ray peer{serverConfig(aeadPort, legacyPort), {aeadPort, legacyPort}};
};

TEST_F(VmessClientInterop, EverySecurityCarriesTCP) {
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  struct Case {
    std::string security;
    int alterId;
    bool padding;
    bool early;
  };
  const Case cases[] = {
      {"aes-128-gcm", 0, false, false},      {"aes-128-gcm", 0, true, true},   {"chacha20-poly1305", 0, true, false},
      {"chacha20-poly1305", 0, false, true}, {"none", 0, false, false},        {"auto", 0, true, false},
      {"aes-128-cfb", 0, false, true},       {"zero", 0, false, false},        {"aes-128-gcm", 4, true, false},
      {"chacha20-poly1305", 4, false, true}, {"aes-128-cfb", 4, false, false}, {"none", 4, false, false},
  };
  // Larger than one write slice of the connection: 100000 bytes are sealed as slices of 49152,
  // 49152 and 1696, so this also covers a write made of several buffers.
  Bytes big(100 * 1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  auto target = *socks5::ParseAddr(Sprintf("127.0.0.1:%d", echoServer.Port()));
  for (const auto& c : cases) {
    std::string name = Sprintf("%s alterId=%d padding=%v early=%v", c.security, c.alterId, c.padding, c.early);
    auto client = Client::New(
        {.UserID = kVmessTestUUID, .Security = c.security, .AlterID = c.alterId, .GlobalPadding = c.padding});
    ASSERT_TRUE(client) << name;
    // A nonzero alterId makes the client send the legacy header, so it has to go to the inbound
    // configured for that.
    auto conn = RunSync(dial(*client, c.alterId ? legacyPort : aeadPort, CommandTCP, target, c.early));
    ASSERT_TRUE(conn) << name << ": " << conn.error().Message();
    // The short exchange comes first: its read takes the response header, and with early set its
    // write carries the request header. The large one then runs on the same stream with both
    // headers out of the way.
    EXPECT_EQ(echo(*conn, Bytes{'h', 'i'}), "ok") << name;
    EXPECT_EQ(echo(*conn, big), "ok") << name;
    (void)(*conn)->Close();
  }
}

TEST_F(VmessClientInterop, UDPRequestAnswersFromDnsmasq) {
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3"});
  ASSERT_TRUE(dns.Ready());
  for (std::string security : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    // AlterID keeps its default of 0, so these requests use the AEAD header and belong on
    // aeadPort.
    auto client = Client::New({.UserID = kVmessTestUUID, .Security = security, .GlobalPadding = true});
    auto conn = RunSync(dial(*client, aeadPort, CommandUDP, *socks5::ParseAddr(dns.Server()), false));
    ASSERT_TRUE(conn) << conn.error().Message();
    auto answer = RunSync([](std::shared_ptr<BodyConn> c) -> Task<Result<Bytes>> {
      auto q = testing_support::DNSQuery("a.test");
      if (auto w = co_await c->Write(q); !w) co_return Fail(w.error());
      Bytes buf(1500);
      // In datagram mode one read returns one datagram, so a single call yields the complete DNS
      // answer and its length.
      auto n = co_await c->Read(buf);
      if (!n) co_return Fail(n.error());
      buf.resize(*n);
      co_return buf;
    }(*conn));
    ASSERT_TRUE(answer) << security << ": " << answer.error().Message();
    // Guards the step back by four from the end in the next check, which would leave the vector if
    // the answer were shorter.
    ASSERT_GE(answer->size(), 4u);
    // The address is the last field of an A record, so with that record at the end of the message
    // its four bytes close the answer.
    EXPECT_EQ(Bytes(answer->end() - 4, answer->end()), (Bytes{10, 1, 2, 3})) << security;
    (void)(*conn)->Close();
  }
}

TEST_F(VmessClientInterop, WrongUserGetsNoResponse) {
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  auto client = Client::New({.UserID = "not the configured user", .Security = "aes-128-gcm"});
  ASSERT_TRUE(client);
  auto target = *socks5::ParseAddr(Sprintf("127.0.0.1:%d", echoServer.Port()));
  auto conn = RunSync(dial(*client, aeadPort, CommandTCP, target, false));
  // Dialing succeeds even for an unknown user, because it writes the request header and does not
  // wait for a response. The refusal can show up only in later reads or writes.
  ASSERT_TRUE(conn);
  (void)RunSync((*conn)->Write(Bytes(4000, 'x')));
  // A failed write and a failed read both count, since echo returns "ok" for matching bytes alone;
  // which of them comes first depends on when the server drops the connection.
  EXPECT_NE(echo(*conn, Bytes{'h'}), "ok");
}

}  // namespace
}  // namespace core::transport::vmess
