// The Hysteria adapter: the rate syntax, what every option turns into, the construction errors,
// and TCP and UDP through it to the Hysteria server of testing/ with the certificate checked
// against a CA given as a trust anchor (chain and name) or pinned by its leaf fingerprint.
#include "core/adapter/outbound/hysteria.hpp"

#include <gtest/gtest.h>

#include "core/adapter/outbound/yaml_testing.hpp"
#include "core/common/structure/structure.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/echo_server.hpp"
#include "testing/hysteria_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/udp_echo.hpp"
#include "testing/udp_exchange.hpp"

namespace core::adapter::outbound {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

// Units are powers of 1024 and bits are divided by 8, rounding down: 100 Mbps is 100 * 1,048,576 /
// 8 = 13,107,200, and 1 Kbps is 1024 / 8 = 128.
TEST(HysteriaSpeed, RateSyntax) {
  struct Case {
    std::string text;
    std::optional<uint64_t> bps;
  };
  // The last two rows overflow in different places: the first number is already above the 64-bit
  // maximum of about 1.8e19, while 99999999999 fits and only its product with 2^40 does not. Unit
  // letters are case-sensitive, so "mbps" is refused.
  const std::vector<Case> cases = {
      {"100", 13'107'200},
      {"100 Mbps", 13'107'200},
      {"100Mbps", 13'107'200},
      {"+100", 13'107'200},
      {"100 MBps", 104'857'600},
      {"1 Gbps", 134'217'728},
      {"8 bps", 1},
      {"1 Kbps", 128},
      {"3 Bps", 3},
      {"1 TBps", 1099511627776},
      {"100 mbps", std::nullopt},
      {"-100", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"fast", std::nullopt},
      {"7 bps", std::nullopt},  // 0 bytes
      {"100 Mbit", std::nullopt},
      {" 100 Mbps", std::nullopt},
      {"99999999999999999999 Bps", std::nullopt},
      {"99999999999 TBps", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.bps) << c.text;
}

// A valid option for the tests to alter. Up and Down use the two spellings of a rate on purpose,
// with and without a unit, and both count megabits.
HysteriaOption base() {
  HysteriaOption o;
  o.Name = "hy";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.Up = "10 Mbps";
  o.Down = "100";
  return o;
}

TEST(HysteriaOptions, WhatEveryOptionBecomes) {
  {
    auto h = NewHysteria(base());
    ASSERT_TRUE(h) << h.error().Message();
    const auto& o = (*h)->client().Option();
    EXPECT_EQ(o.ServerAddr, "127.0.0.1:443");
    EXPECT_EQ(o.Protocol, "udp");
    EXPECT_EQ(o.HopInterval, 10s);
    // 10 * 1,048,576 / 8 = 1,310,720 for "10 Mbps", and ten times that for the bare "100".
    EXPECT_EQ(o.SendBPS, 1'310'720u);
    EXPECT_EQ(o.RecvBPS, 13'107'200u);
    EXPECT_EQ(o.QuicConfig.NextProtos, std::vector<std::string>{"hysteria"});
    EXPECT_EQ(o.QuicConfig.ServerName, "127.0.0.1");
    EXPECT_EQ(o.QuicConfig.KeepAlivePeriod, 10s);
    EXPECT_TRUE(o.QuicConfig.EnableDatagrams);
    // Each default initial window is a tenth of its maximum, rounded down: 15,728,640 / 10 =
    // 1,572,864 for a stream and 67,108,864 / 10 = 6,710,886 for the connection.
    EXPECT_EQ(o.QuicConfig.Transport.InitialStreamReceiveWindow, 1'572'864u);
    EXPECT_EQ(o.QuicConfig.Transport.MaxStreamReceiveWindow, 15'728'640u);
    EXPECT_EQ(o.QuicConfig.Transport.InitialConnectionReceiveWindow, 6'710'886u);
    EXPECT_EQ(o.QuicConfig.Transport.MaxConnectionReceiveWindow, 67'108'864u);
    EXPECT_FALSE(o.Obfuscator);
    EXPECT_FALSE(o.QuicConfig.PinnedLeafSHA256);
    EXPECT_TRUE(o.Auth.empty());
    EXPECT_EQ((*h)->Type(), constant::AdapterType::Hysteria);
    EXPECT_TRUE((*h)->SupportUDP());
    EXPECT_FALSE((*h)->SupportTFO());
  }
  auto o = base();
  // An IPv6 literal has to come out in brackets, or its colons would run into the port.
  o.Server = "::1";
  o.Ports = "1000-1002";
  o.Protocol = "udp";
  o.ObfsProtocol = "wechat-video";
  // The integer speeds replace the "10 Mbps" and "100" of base() and count decimal megabits: 50 *
  // 1,000,000 / 8 = 6,250,000 and 8 * 1,000,000 / 8 = 1,000,000.
  o.UpSpeed = 50;
  o.DownSpeed = 8;
  // Decodes to "hello". Both auth members are filled to show that the base64 one wins.
  o.Auth = "aGVsbG8=";
  o.AuthString = "ignored";
  o.Obfs = "x";
  o.SNI = "hy.test";
  o.ALPN = {"h3", "hy"};
  o.ReceiveWindowConn = 1000;
  o.HopInterval = 3;
  o.FastOpen = true;
  o.DisableMTUDiscovery = true;
  o.Basic.TFO = false;
  auto h = NewHysteria(o);
  ASSERT_TRUE(h) << h.error().Message();
  const auto& c = (*h)->client().Option();
  EXPECT_EQ(c.ServerAddr, "[::1]:443");
  EXPECT_EQ(c.ServerPorts, "1000-1002");
  EXPECT_EQ(c.Protocol, "wechat-video");
  EXPECT_EQ(c.SendBPS, 6'250'000u);
  EXPECT_EQ(c.RecvBPS, 1'000'000u);
  EXPECT_EQ(c.Auth, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(c.Obfuscator);
  EXPECT_EQ(c.QuicConfig.ServerName, "hy.test");
  EXPECT_EQ(c.QuicConfig.NextProtos, (std::vector<std::string>{"h3", "hy"}));
  EXPECT_EQ(c.HopInterval, 3s);
  EXPECT_TRUE(c.FastOpen);
  EXPECT_TRUE((*h)->SupportTFO());  // follows fast-open
  EXPECT_TRUE(c.QuicConfig.Transport.DisablePathMTUDiscovery);
  // Only the stream window set: the connection windows keep their defaults.
  EXPECT_EQ(c.QuicConfig.Transport.InitialStreamReceiveWindow, 1000u);
  EXPECT_EQ(c.QuicConfig.Transport.MaxStreamReceiveWindow, 1000u);
  EXPECT_EQ(c.QuicConfig.Transport.InitialConnectionReceiveWindow, 6'710'886u);
  // The same record is used again with the two windows swapped: the stream window at 0 returns to
  // its default, while 2000 becomes both the initial and the maximum window of the connection.
  // Emptying Auth lets AuthString through as its plain bytes.
  o.ReceiveWindowConn = 0;
  o.ReceiveWindow = 2000;
  o.AuthString = "plain";
  o.Auth = "";
  h = NewHysteria(o);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->client().Option().QuicConfig.Transport.MaxStreamReceiveWindow, 15'728'640u);
  EXPECT_EQ((*h)->client().Option().QuicConfig.Transport.InitialConnectionReceiveWindow, 2000u);
  EXPECT_EQ((*h)->client().Option().QuicConfig.Transport.MaxConnectionReceiveWindow, 2000u);
  EXPECT_EQ((*h)->client().Option().Auth, (std::vector<uint8_t>{'p', 'l', 'a', 'i', 'n'}));
}

TEST(HysteriaOptions, ConstructionErrors) {
  struct Case {
    std::function<void(HysteriaOption&)> edit;
    std::string err;
  };
  // Messages are compared whole, so rewording one in the adapter means changing it here too. The
  // first row also sets a usable UpSpeed, which shows that the text of Up is checked even when the
  // integer replaces it.
  const std::vector<Case> cases = {
      {[](HysteriaOption& o) { o.Up = "fast", o.UpSpeed = 50; }, "invaild upload speed: fast"},
      {[](HysteriaOption& o) { o.Down = "0"; }, "invaild download speed: 0"},
      {[](HysteriaOption& o) { o.Auth = "!!"; }, "illegal base64 data at input byte 0"},
      {[](HysteriaOption& o) { o.CustomCAString = "not a certificate"; }, "CA cert is not PEM"},
      {[](HysteriaOption& o) { o.CustomCA = "/nonexistent/ca.pem"; },
       "hysteria 127.0.0.1:443 load ca error: open /nonexistent/ca.pem: no such file or directory"},
      {[](HysteriaOption& o) { o.Fingerprint = "AB:CD"; }, "fingerprint string length error,need sha256 fingerprint"},
  };
  // Each row edits a fresh base(), so only its own edit can cause the error.
  for (const auto& c : cases) {
    auto o = base();
    c.edit(o);
    auto h = NewHysteria(o);
    ASSERT_FALSE(h) << c.err;
    EXPECT_EQ(h.error().Message(), c.err);
  }
}

class HysteriaAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may use cert_ and
    // server_ without checking them.
    auto c = testing_support::MakeCertificate(dir_, "hy.test");
    ASSERT_TRUE(c) << "the openssl tool (package openssl) made no certificate";
    cert_ = *c;
    server_ = std::make_unique<testing_support::HysteriaServer>(
        cert_, testing_support::HysteriaServerOption{.Auth = {"secret"}, .Obfs = "ob"});
    ASSERT_TRUE(server_->Ready());
  }
  // AuthString and Obfs must match what SetUp gave the server, and SNI the name in the
  // certificate. Verification is left on with no trust anchor, so a test has to add a CA, a pin or
  // SkipCertVerify before a connection succeeds.
  HysteriaOption option() const {
    auto o = base();
    o.Port = server_->Port();
    o.AuthString = "secret";
    o.Obfs = "ob";
    o.SNI = "hy.test";
    return o;
  }
  // Returns a failure as text instead of asserting, because some cases expect one. The "dial: "
  // prefix keeps such a text from equalling the echoed payload.
  std::string echoThrough(Hysteria& h) {
    auto c = RunSync(
        h.DialContext(common::task::Context::Background(), testing_support::meta("", "127.0.0.1", echo_.Port()), {}));
    if (!c) return "dial: " + c.error().Message();
    return testing_support::roundTrip(**c, "through hysteria");
  }

  testing_support::TempDir dir_;
  testing_support::Certificate cert_;
  std::unique_ptr<testing_support::HysteriaServer> server_;
  testing_support::EchoServer echo_;
};

TEST_F(HysteriaAdapter, CertificateAsTrustAnchorOrLeafPin) {
  struct Case {
    std::string name;
    std::function<void(HysteriaOption&)> edit;
    bool ok;
  };
  const std::string pem = cert_.Pem();
  const std::string pin = cert_.Fingerprint();
  // Changing one hex digit keeps the length and alphabet of a valid fingerprint, so NewHysteria
  // accepts it and the mismatch shows only when connecting. The branch makes sure the digit really
  // changes: a leading 'A' becomes 'B', anything else becomes 'A'.
  std::string wrongPin = pin;
  wrongPin[0] = wrongPin[0] == 'A' ? 'B' : 'A';
  // A CA demands both a valid chain and a matching name, so "other.test" fails with it. A pin
  // replaces both checks: the right one passes under another name, and a wrong one fails even
  // beside a CA that would accept the certificate.
  const std::vector<Case> cases = {
      {"untrusted", [](HysteriaOption&) {}, false},
      {"ca-str anchors the chain", [&](HysteriaOption& o) { o.CustomCAString = pem; }, true},
      {"ca-str with another name", [&](HysteriaOption& o) { o.CustomCAString = pem, o.SNI = "other.test"; }, false},
      {"ca file", [&](HysteriaOption& o) { o.CustomCA = cert_.CertFile; }, true},
      {"leaf pin", [&](HysteriaOption& o) { o.Fingerprint = pin; }, true},
      {"leaf pin decides the name", [&](HysteriaOption& o) { o.Fingerprint = pin, o.SNI = "other.test"; }, true},
      {"wrong pin", [&](HysteriaOption& o) { o.Fingerprint = wrongPin; }, false},
      {"wrong pin beside the ca", [&](HysteriaOption& o) { o.Fingerprint = wrongPin, o.CustomCAString = pem; }, false},
      {"skip verification", [](HysteriaOption& o) { o.SkipCertVerify = true; }, true},
  };
  // Construction succeeds in every row, since no connection is opened until the first request; a
  // refused certificate appears only in echoThrough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = option();
    c.edit(o);
    auto h = NewHysteria(o);
    ASSERT_TRUE(h) << h.error().Message();
    const std::string got = echoThrough(**h);
    if (c.ok) {
      EXPECT_EQ(got, "through hysteria");
    } else {
      // Only the missing echo is checked, not the wording of the TLS error.
      EXPECT_NE(got, "through hysteria");
    }
  }
}

TEST_F(HysteriaAdapter, UDPThroughTheSession) {
  testing_support::UdpEcho udpEcho;
  auto o = option();
  o.SkipCertVerify = true;
  auto h = NewHysteria(o);
  ASSERT_TRUE(h);
  auto pc = RunSync((*h)->ListenPacketContext(common::task::Context::Background(),
                                              testing_support::UdpMeta("127.0.0.1", udpEcho.Port()), {}));
  ASSERT_TRUE(pc) << pc.error().Message();
  const net::AddrPort to{net::IP(boost::asio::ip::address_v4::loopback()), udpEcho.Port()};
  // The message has to be split for the session and joined again, so the comparison of the whole
  // reply below covers both directions of that.
  std::vector<uint8_t> big(2000, 'u');  // more than one datagram holds
  auto r = testing_support::Exchange(**pc, big, to);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first, big);
  EXPECT_EQ(r->second, to);
  // The chain holds the adapter's name, which base() sets to "hy".
  EXPECT_EQ((*pc)->Chains(), constant::Chain{"hy"});
  (void)(*pc)->Close();

  // A wrong password does not stop construction, because the adapter has not contacted the server
  // yet. The refusal arrives with the first DialContext, which is where the error is expected.
  auto refused = o;
  refused.AuthString = "wrong";
  h = NewHysteria(refused);
  ASSERT_TRUE(h);
  auto c = RunSync(
      (*h)->DialContext(common::task::Context::Background(), testing_support::meta("", "127.0.0.1", echo_.Port()), {}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "auth error: wrong password");
}

// The rates are written as YAML integers but land in text members, so up: 10 has to become "10"
// before the rate parser sees it.
TEST(HysteriaOptions, DecodedFromAProfileEntry) {
  HysteriaOption h;
  auto st = common::structure::NewDecoder(common::structure::ProxyOption())
                .Decode(yaml("name: h\nserver: s\nports: 1000-2000\nup: 10\ndown: 50\nhop-interval: 5\n"
                             "obfs-protocol: wechat-video\nrecv-window: 100\n"),
                        &h);
  ASSERT_TRUE(st) << st.error().Message();
  auto a = NewHysteria(h);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->client().Option().HopInterval, 5s);
  EXPECT_EQ((*a)->client().Option().ServerPorts, "1000-2000");
  // The entry has no port, only a hopping list, so Port stays 0 and still goes into the address.
  EXPECT_EQ((*a)->client().Option().ServerAddr, "s:0");
}

}  // namespace
}  // namespace core::adapter::outbound
