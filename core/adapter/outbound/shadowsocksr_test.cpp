// The ShadowsocksR adapter against the in-tree ShadowsocksR test server.
#include "core/adapter/outbound/shadowsocksr.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/socks5/socks5.hpp"
#include "core/transport/ssr/tools/tools.hpp"
#include "testing/echo_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/ssr_server.hpp"

namespace core::adapter::outbound {
namespace {

using common::task::RunSync;
using testing_support::EchoServer;
using testing_support::meta;
using testing_support::roundTrip;

// Mirrors the test server's settings into client options so both ends agree. ObfsParam is not
// copied and UDP stays false; a test that needs either sets it afterwards.
ShadowSocksROption option(uint16_t port, const testing_support::SSRServerOptions& o) {
  ShadowSocksROption opt;
  opt.Name = "ssr";
  opt.Server = "127.0.0.1";
  opt.Port = port;
  opt.Password = o.password;
  opt.Cipher = o.cipher;
  opt.Obfs = o.obfs;
  opt.Protocol = o.protocol;
  opt.ProtocolParam = o.protocolParam;
  return opt;
}

// Steps 7 letters at a time, giving "ahovc..." and repeating only after 26 bytes, because 7 and 26
// share no factor. Lost, repeated or swapped bytes therefore tend to show up, which a run of one
// letter would hide.
std::string text(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Runs 5 obfs × 6 protocols × 2 ciphers, 60 combinations, each against a fresh server so that the
// accepted count starts anew.
TEST(ShadowSocksRAdapter, EveryProtocolWithEveryObfs) {
  EchoServer echo;
  for (std::string obfs : {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth"}) {
    for (std::string protocol :
         {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"}) {
      for (std::string cipher : {"aes-256-cfb", "none"}) {
        // Two protocols run with a "42:user-key" parameter and the others with an empty one, so
        // both the configured and the unconfigured form are exercised.
        testing_support::SSRServerOptions o{
            cipher, "pw", obfs, protocol,
            protocol == "auth_aes128_md5" || protocol == "auth_chain_b" ? "42:user-key" : ""};
        testing_support::SSRServer server(o);
        auto ssr = NewShadowSocksR(option(server.Port(), o));
        ASSERT_TRUE(ssr) << ssr.error().Message();
        auto c = RunSync((*ssr)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
        std::string label = obfs + "/" + protocol + "/" + cipher;
        ASSERT_TRUE(c) << label << ": " << c.error().Message();
        auto t = text(20000);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 20000-byte strings; the
        // label names the failing combination instead.
        EXPECT_TRUE(roundTrip(**c, t) == t) << label;
        EXPECT_EQ(server.Accepted(), 1) << label;
        (void)(*c)->Close();
      }
    }
  }
}

TEST(ShadowSocksRAdapter, LargeTransferIsByteIdentical) {
  EchoServer echo;
  testing_support::SSRServerOptions o{"chacha20-ietf", "pw", "http_simple", "auth_aes128_sha1", ""};
  testing_support::SSRServer server(o);
  auto ssr = NewShadowSocksR(option(server.Port(), o));
  ASSERT_TRUE(ssr);
  auto c = RunSync((*ssr)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(c);
  // 10 << 20 is 10485760 bytes, far more than a single read or protocol chunk holds, so the data
  // has to survive being split and joined many times.
  auto t = text(10 << 20);
  EXPECT_TRUE(roundTrip(**c, t) == t);
}

TEST(ShadowSocksRAdapter, TamperedServerChunkFailsTheConnection) {
  EchoServer echo;
  for (std::string protocol : {"auth_sha1_v4", "auth_aes128_md5", "auth_chain_a"}) {
    // The sixth initializer is set only in this test; the other tests leave it at its default.
    testing_support::SSRServerOptions o{"aes-128-cfb", "pw", "plain", protocol, "", true};
    testing_support::SSRServer server(o);
    auto ssr = NewShadowSocksR(option(server.Port(), o));
    ASSERT_TRUE(ssr);
    auto c = RunSync((*ssr)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
    ASSERT_TRUE(c);
    // No byte of the damaged chunk arrives: the round trip gets nothing back.
    EXPECT_EQ(roundTrip(**c, "hello"), "") << protocol;
  }
}

// A ShadowsocksR UDP server stand-in: opens each datagram (stream cipher, then the protocol's
// datagram form), and answers from the destination it names with the payload reversed.
struct udpServer {
  udpServer(std::string cipher, std::string protocol) : protocol_(std::move(protocol)) {
    auto c = transport::shadowsocks::core::PickCipher(cipher, {}, "pw");
    // The picked cipher c is local to the constructor, so the inner stream cipher and the key are
    // copied into members before it goes away.
    stream_ = dynamic_cast<const transport::shadowsocks::core::StreamCipher*>(c->get())->Cipher_;
    key_ = dynamic_cast<const transport::shadowsocks::core::StreamCipher*>(c->get())->Key;
    sock_ = *common::net::ListenUdp({common::net::IPv4::loopback(), 0});
    common::task::Spawn(loop(sock_, stream_, key_, protocol_));
  }
  // Closing the socket is what ends the spawned loop: its next read fails and the coroutine
  // returns.
  ~udpServer() { (void)sock_->Close(); }
  uint16_t Port() const { return sock_->LocalAddr().ip->port; }

  // Static, with parameters taken by value: they are copied into the coroutine frame, so the loop
  // stays valid even if it outlives the udpServer that spawned it.
  static Task<void> loop(std::shared_ptr<common::net::UdpConn> sock, transport::shadowsocks::shadowstream::CipherPtr c,
                         std::vector<uint8_t> key, std::string protocol) {
    std::vector<uint8_t> buf(65536), plain(65536), out(65536);
    for (;;) {
      auto r = co_await sock->ReadFrom(buf);
      if (!r) co_return;
      auto n = transport::shadowsocks::shadowstream::Unpack(plain, std::span(buf).first(r->first), *c);
      // A datagram that cannot be unpacked is dropped and the loop goes on; only a failed read
      // ends it.
      if (!n) continue;
      std::vector<uint8_t> body(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(*n));
      if (protocol == "auth_aes128_md5") body.resize(body.size() - 8);  // user id and signature
      auto addr = transport::socks5::SplitAddr(body);
      if (!addr) continue;
      // The reply starts with the request's own address, which makes the named destination appear
      // as the sender.
      std::vector<uint8_t> reply(body.begin(), body.begin() + static_cast<ptrdiff_t>(addr->size()));
      // Walks backwards from the end and stops before the address. For "abcd" sent to an IPv4
      // destination, body is 7 + 4 = 11 bytes and the 4 bytes "dcba" are appended.
      reply.insert(reply.end(), body.rbegin(), body.rend() - static_cast<ptrdiff_t>(addr->size()));
      if (protocol == "auth_aes128_md5") {
        // Replies are framed differently from requests: just the first 4 bytes of an HMAC-MD5 over
        // address and payload, with no user id. It must be computed before it is appended, as it
        // covers the reply so far.
        auto sig = transport::ssr::tools::HmacMD5(key, reply);
        reply.insert(reply.end(), sig.begin(), sig.begin() + 4);
      }
      auto m = transport::shadowsocks::shadowstream::Pack(out, reply, *c);
      if (!m) continue;
      (void)co_await sock->WriteTo(std::span(out).first(*m), r->second);
    }
  }
  std::string protocol_;
  transport::shadowsocks::shadowstream::CipherPtr stream_;
  std::vector<uint8_t> key_;
  std::shared_ptr<common::net::UdpConn> sock_;
};

TEST(ShadowSocksRAdapter, UDPThroughTheServer) {
  for (std::string protocol : {"origin", "auth_aes128_md5"}) {
    udpServer server("aes-128-cfb", protocol);
    auto opt = option(server.Port(), {"aes-128-cfb", "pw", "plain", protocol, ""});
    opt.UDP = true;
    auto ssr = NewShadowSocksR(opt);
    ASSERT_TRUE(ssr);
    auto m = meta("", "127.0.0.1", 5353);
    m->NetWork = constant::NetWork::UDP;
    auto pc = RunSync((*ssr)->ListenPacketContext(Context::Background(), m, {}));
    ASSERT_TRUE(pc) << pc.error().Message();
    common::net::AddrPort to{common::net::IPv4::loopback(), 5353};
    auto got = RunSync(
        [](PacketConnPtr pc, common::net::AddrPort to) -> Task<Result<std::pair<std::string, common::net::AddrPort>>> {
          std::vector<uint8_t> msg{'a', 'b', 'c', 'd'}, buf(2048);
          // UDP may lose a datagram, so the message is sent up to five times with a one-second
          // read deadline each. An answer to an earlier attempt is just as good, because every
          // attempt sends the same bytes.
          for (int attempt = 0; attempt < 5; ++attempt) {
            (void)co_await pc->WriteTo(msg, to);
            (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
            auto r = co_await pc->ReadFrom(buf);
            if (r)
              co_return std::pair{std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->first)), r->second};
          }
          co_return Fail("no answer");
        }(*pc, to));
    ASSERT_TRUE(got) << protocol << ": " << got.error().Message();
    EXPECT_EQ(got->first, "dcba") << protocol;
    EXPECT_EQ(got->second, to);
    (void)(*pc)->Close();
  }
}

// Checks the exact message of each construction step that can fail. Port 1 needs no listener,
// since building the adapter opens no connection.
TEST(ShadowSocksRAdapter, ConstructionErrors) {
  struct Case {
    std::string cipher, obfs, protocol, err;
  } cases[] = {
      {"DUMMY", "plain", "origin", "DUMMY is not none or a supported stream cipher in ssr"},
      {"aes-256-gcm", "plain", "origin", "aes-256-gcm is not none or a supported stream cipher in ssr"},
      {"aes-256-cfb", "http-simple", "origin", "ssr 127.0.0.1:1 initialize obfs error: Obfs http-simple not supported"},
      {"aes-256-cfb", "plain", "auth_x", "ssr 127.0.0.1:1 initialize protocol error: protocol auth_x not supported"},
      {"bogus", "plain", "origin", "ssr 127.0.0.1:1 initialize error: cipher not supported"},
  };
  for (const auto& c : cases) {
    auto ssr = NewShadowSocksR(option(1, {c.cipher, "secret-pw", c.obfs, c.protocol, ""}));
    ASSERT_FALSE(ssr) << c.cipher;
    EXPECT_EQ(ssr.error().Message(), c.err);
  }
  // The accepted spelling "none" closes the table's gap: the same plain and origin settings
  // succeed once the cipher is valid.
  EXPECT_TRUE(NewShadowSocksR(option(1, {"none", "pw", "plain", "origin", ""})));
}

}  // namespace
}  // namespace core::adapter::outbound
