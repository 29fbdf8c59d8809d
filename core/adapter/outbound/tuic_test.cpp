// The TUIC adapter: what its options become (limits, defaults, names, the token hash, the CA),
// and TCP and UDP through it to a TUIC server on loopback.
#include "core/adapter/outbound/tuic.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/common/crypto/blake3.hpp"
#include "testing/tuic_server.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::adapter::outbound {
namespace {

namespace tuic = transport::tuic;
using common::task::RunSync;
using namespace std::chrono_literals;

// Smallest record the tests start from. Tests that only construct an adapter can keep the host
// a.example, since NewTuic resolves nothing; those that connect replace it with loopback.
TuicOption base() {
  TuicOption o;
  o.Name = "t";
  o.Server = "a.example";
  o.Port = 443;
  o.Token = "secret";
  return o;
}

// Covers both limits derived from one option: what the peer may open and what the client allows
// itself.
TEST(TuicAdapter, StreamLimitsFollowMaxOpenStreams) {
  struct Case {
    int32_t maxOpen;
    int64_t peer;
    int64_t client;
  };
  // The peer limit adds a tenth, rounded up: 5 + (5 + 9) / 10 = 6, and 1 + 10 / 10 = 2. Zero
  // stands for 100, so the first two rows agree, and 100 is the one value for which the client
  // gets fewer streams, 90.
  for (auto c : {Case{0, 110, 90}, Case{100, 110, 90}, Case{50, 55, 50}, Case{5, 6, 5}, Case{1, 2, 1}}) {
    SCOPED_TRACE(c.maxOpen);
    auto o = base();
    o.MaxOpenStreams = c.maxOpen;
    auto t = NewTuic(o);
    ASSERT_TRUE(t) << t.error().Message();
    const auto& opt = (*t)->ClientOption();
    EXPECT_EQ(opt.QuicConfig.Transport.MaxIncomingStreams, c.peer);
    EXPECT_EQ(opt.QuicConfig.Transport.MaxIncomingUniStreams, c.peer);
    EXPECT_EQ(opt.MaxOpenStreams, c.client);
  }
}

// Compares four adapters: plain defaults, an empty token, a record with most options set, and one
// with the server name disabled.
TEST(TuicAdapter, DefaultsNamesAndToken) {
  auto t = NewTuic(base());
  ASSERT_TRUE(t) << t.error().Message();
  const auto& o = (*t)->ClientOption();
  EXPECT_EQ((*t)->Addr(), "a.example:443");
  EXPECT_EQ((*t)->Type(), constant::AdapterType::Tuic);
  EXPECT_TRUE((*t)->SupportUDP());
  // FastOpen was left false, and the adapter reports it as its TFO support.
  EXPECT_FALSE((*t)->SupportTFO());
  EXPECT_EQ(o.QuicConfig.ServerName, "a.example");
  EXPECT_EQ(o.QuicConfig.NextProtos, std::vector<std::string>{"h3"});
  EXPECT_EQ(o.QuicConfig.KeepAlivePeriod, 10s);
  EXPECT_EQ(o.QuicConfig.Transport.InitialStreamReceiveWindow, 1572864u);
  EXPECT_EQ(o.QuicConfig.Transport.MaxStreamReceiveWindow, 15728640u);
  EXPECT_EQ(o.QuicConfig.Transport.InitialConnectionReceiveWindow, 6710886u);
  EXPECT_EQ(o.QuicConfig.Transport.MaxConnectionReceiveWindow, 67108864u);
  EXPECT_EQ(o.RequestTimeout, 8s);
  EXPECT_EQ(o.UdpRelayMode, "native");
  EXPECT_EQ(o.MaxUdpRelayPacketSize, 1252u);
  const std::string secret = "secret";
  EXPECT_EQ(o.Token, common::crypto::Blake3::Sum256({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()}));
  // The empty token hashes to BLAKE3's digest of no input.
  auto empty = base();
  empty.Token.clear();
  auto e = NewTuic(empty);
  ASSERT_TRUE(e);
  // Joins the digest bytes as two hex digits each, which gives 64 characters for 32 bytes.
  EXPECT_EQ(fmt::format("{:02x}", fmt::join((*e)->ClientOption().Token, "")),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

  auto other = base();
  other.Ip = "10.0.0.1";
  other.SNI = "b.example";
  other.UdpRelayMode = "QUIC";  // the mode's name is exact
  other.FastOpen = true;
  other.HeartbeatInterval = 3000;
  // Different values for the two windows, so that a swap would show: 1000 must reach the stream
  // window and 2000 the connection window.
  other.ReceiveWindowConn = 1000;
  other.ReceiveWindow = 2000;
  other.ALPN = {"tuic"};
  auto t2 = NewTuic(other);
  ASSERT_TRUE(t2) << t2.error().Message();
  const auto& o2 = (*t2)->ClientOption();
  // The dialed address takes Ip, while the TLS name comes from SNI.
  EXPECT_EQ((*t2)->Addr(), "10.0.0.1:443");
  EXPECT_EQ(o2.QuicConfig.ServerName, "b.example");
  EXPECT_EQ(o2.UdpRelayMode, "native");
  EXPECT_TRUE((*t2)->SupportTFO());
  EXPECT_TRUE(o2.FastOpen);
  EXPECT_EQ(o2.QuicConfig.KeepAlivePeriod, 3s);
  EXPECT_EQ(o2.QuicConfig.Transport.InitialStreamReceiveWindow, 1000u);
  EXPECT_EQ(o2.QuicConfig.Transport.MaxConnectionReceiveWindow, 2000u);
  EXPECT_EQ(o2.QuicConfig.NextProtos, std::vector<std::string>{"tuic"});

  auto noSni = base();
  noSni.DisableSni = true;
  noSni.UdpRelayMode = "quic";
  auto t3 = NewTuic(noSni);
  ASSERT_TRUE(t3);
  // Server alone would have supplied "a.example" here; DisableSni empties it.
  EXPECT_EQ((*t3)->ClientOption().QuicConfig.ServerName, "");
  EXPECT_EQ((*t3)->ClientOption().UdpRelayMode, "quic");
}

// Runs the trust options through NewTuic: two unusable CAs, two bad fingerprints, then the same
// certificate as a file and as text.
TEST(TuicAdapter, CertificateAuthorityAndFingerprint) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "tuic.test");
  ASSERT_TRUE(cert) << "the openssl tool (package openssl) made no certificate";
  struct Case {
    std::string ca, caStr, fingerprint, want;
  };
  // want is a prefix of the error, since the text after "load ca error: " depends on the system;
  // an empty want means success. "zz" fails as hex at its first character, while "abcd" is valid
  // hex but just 2 bytes instead of 32.
  const std::vector<Case> cases{
      {"", "not pem", "", "CA cert is not PEM"},
      {dir.Path() + "/missing.pem", "", "", "tuic a.example:443 load ca error: "},
      {"", "", "zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"", "", "abcd", "fingerprint string length error,need sha256 fingerprint"},
      {cert->CertFile, "", "", ""},
      {"", cert->Pem(), "", ""},
  };
  for (const auto& c : cases) {
    // Ten characters of the CA text are enough to tell the rows apart without printing a whole
    // certificate.
    SCOPED_TRACE(c.ca + c.caStr.substr(0, 10) + c.fingerprint);
    auto o = base();
    o.CustomCA = c.ca;
    o.CustomCAString = c.caStr;
    o.Fingerprint = c.fingerprint;
    auto t = NewTuic(o);
    if (c.want.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      // The CA is trusted for this proxy alone.
      ASSERT_TRUE((*t)->ClientOption().QuicConfig.RootCAs);
      EXPECT_EQ((*t)->ClientOption().QuicConfig.RootCAs->Added().size(), 1u);
    } else {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().Message().starts_with(c.want)) << t.error().Message();
    }
  }
}

TEST(TuicAdapter, CarriesTcpAndUdpToAServer) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "tuic.test");
  ASSERT_TRUE(cert) << "the openssl tool (package openssl) made no certificate";
  const std::string secret = "secret";
  // The server is given the token's hash, computed the same way NewTuic does it; the two must
  // match for requests to be accepted.
  auto server = testing_support::StartTuicEchoServer(
      *cert, {common::crypto::Blake3::Sum256({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()})});
  ASSERT_TRUE(server) << server.error().Message();

  auto o = base();
  o.Server = "127.0.0.1";
  // Takes the port from the running server's own address.
  o.Port = (*server)->Addr().ip->port;
  // The dialed address is an IP, so the name in the certificate has to be supplied separately for
  // verification.
  o.SNI = "tuic.test";
  o.CustomCAString = cert->Pem();
  auto t = NewTuic(o);
  ASSERT_TRUE(t) << t.error().Message();
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "echo.test";
  m->DstPort = "80";
  // The coroutine takes its arguments by value and captures nothing, so they live in its frame for
  // as long as it runs. It collects results in out, and the first failed step ends it with that
  // error.
  auto got = RunSync([](std::shared_ptr<Tuic> t, MetadataPtr m) -> Task<Result<std::vector<std::string>>> {
    std::vector<std::string> out;
    auto c = co_await t->DialContext(Context::Background(), m, {});
    if (!c) co_return Fail(c.error());
    out.push_back((*c)->Chains().String());
    const std::string hello = "hello";
    if (auto w = co_await (*c)->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); !w)
      co_return Fail(w.error());
    std::array<uint8_t, 5> buf{};
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 15s);
    // A stream may deliver "hello" in pieces, so this reads until the buffer is full or the
    // deadline set above passes.
    if (auto st = co_await net::ReadFull(**c, buf); !st) co_return Fail(st.error());
    out.emplace_back(buf.begin(), buf.end());
    (void)(*c)->Close();

    auto pc = co_await t->ListenPacketContext(Context::Background(), m, {});
    if (!pc) co_return Fail(pc.error());
    const std::string ping = "ping";
    // Datagrams may be lost, so the ping is sent again after each silent 500 ms, up to 30 times or
    // about 15 s. If no reply comes, out lacks its third entry and the final comparison fails.
    for (int i = 0; i < 30; ++i) {
      if (auto w = co_await (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()},
                                           {net::IPv4({1, 2, 3, 4}), 53});
          !w)
        co_return Fail(w.error());
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
      std::array<uint8_t, 64> rb{};
      auto r = co_await (*pc)->ReadFrom(rb);
      if (!r) continue;
      // r->first is the number of bytes received; the rest of the 64-byte buffer is padding and
      // must stay out of the text.
      out.push_back(std::string(rb.begin(), rb.begin() + static_cast<ptrdiff_t>(r->first)) + " " + r->second.String());
      break;
    }
    (void)(*pc)->Close();
    co_return out;
  }(*t, m));
  (void)(*server)->Close();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"t", "hello", "pong:ping 9.9.9.9:53"}));
}

// A fingerprint pins the server's leaf and decides alone: the right one connects with no CA
// given, another certificate's is refused.
TEST(TuicAdapter, FingerprintPinsTheLeaf) {
  testing_support::TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "tuic.test");
  auto other = testing_support::MakeCertificate(dir, "other.test");
  ASSERT_TRUE(cert && other) << "the openssl tool (package openssl) made no certificate";
  const std::string secret = "secret";
  auto server = testing_support::StartTuicEchoServer(
      *cert, {common::crypto::Blake3::Sum256({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()})});
  ASSERT_TRUE(server) << server.error().Message();

  // Both pins are well-formed SHA-256 fingerprints, so NewTuic accepts both and the difference can
  // show up only when connecting.
  for (const auto& [pin, connects] :
       std::vector<std::pair<std::string, bool>>{{cert->Fingerprint(), true}, {other->Fingerprint(), false}}) {
    auto o = base();
    o.Server = "127.0.0.1";
    o.Port = (*server)->Addr().ip->port;
    o.SNI = "tuic.test";
    o.Fingerprint = pin;
    // Shortens the wait for a refused connection from the default 8 s to 3 s.
    o.RequestTimeout = 3000;
    auto t = NewTuic(o);
    ASSERT_TRUE(t) << t.error().Message();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "echo.test";
    m->DstPort = "80";
    // Completes a full echo instead of just dialing, so a failure at the dial, the write or the
    // read counts as not connected.
    auto got = RunSync([](std::shared_ptr<Tuic> t, MetadataPtr m) -> Task<Status> {
      auto c = co_await t->DialContext(Context::Background(), m, {});
      if (!c) co_return Fail(c.error());
      const std::string hello = "hello";
      if (auto w = co_await (*c)->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); !w)
        co_return Fail(w.error());
      std::array<uint8_t, 5> buf{};
      (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 15s);
      auto st = co_await net::ReadFull(**c, buf);
      (void)(*c)->Close();
      co_return st;
    }(*t, m));
    // One check serves both rows: the server's own pin must give success and the other
    // certificate's pin an error.
    EXPECT_EQ(bool(got), connects) << (got ? "connected" : got.error().Message());
  }
  (void)(*server)->Close();
}

}  // namespace
}  // namespace core::adapter::outbound
