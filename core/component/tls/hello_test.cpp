// The ClientHellos the profiles send, read off an in-memory pipe, and handshakes of each profile
// with a real server.
#include <gtest/gtest.h>

#include "core/common/net/pipe.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/event.hpp"
#include "core/component/tls/fingerprint.hpp"
#include "testing/tls_server.hpp"

namespace core::component::tls {
namespace {

namespace task = common::task;
using common::net::ConnPtr;

// The parsed fields keep wire order and duplicates, which the GREASE order check and count() rely
// on. A default Hello, with empty lists, stands for a capture that failed.
struct Hello {
  std::vector<uint16_t> ciphers;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> extensions;
  size_t handshakeLength = 0;

  // Finds the first extension of the type. An extension with an empty body still gives a non-null
  // pointer, so nullptr means absent. The pointer leads into extensions and is good only while
  // this Hello lives unchanged.
  const std::vector<uint8_t>* ext(uint16_t type) const {
    for (const auto& [t, d] : extensions) {
      if (t == type) return &d;
    }
    return nullptr;
  }
  // ext() stops at the first match and would hide a repeated extension; this one counts the
  // repeats.
  int count(uint16_t type) const {
    int n = 0;
    for (const auto& [t, d] : extensions) n += t == type;
    return n;
  }
};

// Big-endian, as TLS writes its integers: 0x13 0x01 gives 0x1301.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A list of 16-bit values behind a length of lenBytes.
std::vector<uint16_t> u16List(const std::vector<uint8_t>& d, size_t lenBytes) {
  std::vector<uint16_t> out;
  // Starts behind the length, which is not itself compared with d.size(); an odd last byte is
  // dropped. With lenBytes 2, the bytes 00 04 00 1d 00 17 give 0x001d and 0x0017.
  for (size_t i = lenBytes; i + 1 < d.size(); i += 2) out.push_back(u16(&d[i]));
  return out;
}

std::vector<std::string> alpnList(const std::vector<uint8_t>& d) {
  std::vector<std::string> out;
  // Skips the two-byte list length, then takes names that each follow a one-byte length. For 00 03
  // 02 68 32, i = 2 reads the length 2 and the name "h2", and the step of 3 ends the loop at 5.
  for (size_t i = 2; i < d.size(); i += 1 + d[i]) out.emplace_back(reinterpret_cast<const char*>(&d[i + 1]), d[i]);
  return out;
}

// Both bytes must end in the nibble a and be equal: 0x1a1a passes, while 0x1a2a passes the mask
// but fails the second test.
bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// Takes the handshake message without its record header, as capture() reads it. The message has to
// be one complete ClientHello, since each length field decides where the next field is read.
Hello parse(const std::vector<uint8_t>& m) {
  Hello h;
  // Includes the 4-byte handshake header but not the 5-byte record header; the 512-byte checks
  // count the same way.
  h.handshakeLength = m.size();
  size_t i = 4 + 2 + 32;  // handshake header, legacy version, random
  // The session ID starts with its own length: with a 32-byte ID, i goes from 38 to 71, where the
  // cipher list length stands.
  i += 1 + m[i];          // session id
  size_t n = u16(&m[i]);
  // n is in bytes, hence the step of two: n = 32 yields 16 suites.
  for (size_t j = 0; j < n; j += 2) h.ciphers.push_back(u16(&m[i + 2 + j]));
  i += 2 + n;
  i += 1 + m[i];  // compression methods
  size_t end = i + 2 + u16(&m[i]);
  // The first step passes the two-byte total length. Each round then needs at least the four bytes
  // of type and length; an empty body is fine.
  for (i += 2; i + 4 <= end;) {
    uint16_t type = u16(&m[i]);
    size_t len = u16(&m[i + 2]);
    h.extensions.emplace_back(type, std::vector<uint8_t>(m.begin() + i + 4, m.begin() + i + 4 + len));
    i += 4 + len;
  }
  return h;
}

// Starts a handshake of the client made over one end of a pipe and reads its ClientHello from
// the other end; then hangs up, which ends the handshake.
Hello capture(const std::function<Result<TlsConnPtr>(ConnPtr)>& make, bool websocket = false) {
  // The client gets a; this function plays the server on b.
  auto [a, b] = common::net::Pipe();
  auto client = make(a);
  // The ASSERT macros return void, so they cannot be used in a function returning Hello; the
  // return is written out below instead.
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) return {};
  auto conn = *client;
  // Drops the reference held by the result, so that the spawned task holds the connection and can
  // release it before it signals the end.
  client->reset();
  task::Event ended;  // waited for below, so that no session outlives the test
  // The handshake waits for a server reply that does not come, so it runs as its own task while
  // this thread reads the hello.
  task::Spawn(
      [](TlsConnPtr c, bool ws, task::Event done) -> Task<void> {
        // The cast is valid only for connections made by UClient, so websocket must go with a make
        // function from profile().
        if (ws)
          (void)co_await std::static_pointer_cast<UConn>(c)->WebsocketHandshake();
        else
          (void)co_await c->Handshake(Context::Background());
        // Released before the signal, so the waiting test does not go on while this task still
        // holds the session.
        c.reset();
        done.Set();
      }(std::move(conn), websocket, ended),
      "hello");
  auto message = task::RunSync([](ConnPtr server) -> Task<Result<std::vector<uint8_t>>> {
    uint8_t header[5];
    if (auto st = co_await common::net::ReadFull(*server, header); !st) co_return Fail(st.error());
    // Bytes 3 and 4 of the record header hold the body length: 02 00 means 512. A single record is
    // read, so the hello has to fit in it.
    std::vector<uint8_t> body(u16(header + 3));
    if (auto st = co_await common::net::ReadFull(*server, body); !st) co_return Fail(st.error());
    co_return body;
  }(b));
  (void)b->Close();
  // Has to come after the close above, which is what ends a handshake still waiting for its reply.
  // The read result is checked only afterwards, so a failed read does not leave the task running.
  ended.WaitBlocking();
  EXPECT_TRUE(message) << message.error().Message();
  return message ? parse(*message) : Hello{};
}

Config named(std::string host) {
  Config c;
  c.ServerName = std::move(host);
  return c;
}

// The id is captured by value, so the returned function does not depend on the caller's argument.
// The result is converted to the base pointer, which the websocket path casts back.
std::function<Result<TlsConnPtr>(ConnPtr)> profile(const UClientHelloID& id) {
  return [id](ConnPtr c) -> Result<TlsConnPtr> {
    auto u = UClient(std::move(c), named("hello.test"), id);
    if (!u) return Fail(u.error());
    return TlsConnPtr(*u);
  };
}

constexpr uint16_t kAlpn = 16, kGroups = 10, kSigAlgs = 13, kPadding = 21, kEtm = 22, kTicket = 35, kStatus = 5,
                   kSct = 18, kRecordSizeLimit = 28, kSni = 0;

TEST(ClientHello, BrowserProfiles) {
  struct Case {
    UClientHelloID id;
    // The two "Start" lists are prefixes: entries after them are not checked. The groups and alpn
    // lists have to match in full, order included.
    std::vector<uint16_t> ciphersStart;
    std::vector<uint16_t> groups;
    std::vector<uint16_t> sigalgsStart;
    std::vector<std::string> alpn;
    // Each flag is checked both ways: false means the feature must be missing, not that it is
    // ignored.
    bool grease, ticket, sct, recordSizeLimit;
  } cases[] = {
      {HelloChrome_106,
       {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
        0x0035},
       {0x001d, 0x0017, 0x0018},
       {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601},
       {"h2", "http/1.1"},
       true,
       true,
       true,
       false},
      {HelloFirefox_105,
       {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013, 0xc014},
       {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101},
       {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601},
       {"h2", "http/1.1"},
       false,
       true,
       false,
       true},
      {HelloSafari_16_0,
       {0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013},
       {0x001d, 0x0017, 0x0018, 0x0019},
       {0x0403, 0x0804, 0x0401, 0x0503},
       {"h2", "http/1.1"},
       true,
       false,
       true,
       false},
      {HelloIOS_14,
       {0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009},
       {0x001d, 0x0017, 0x0018, 0x0019},
       {0x0403, 0x0804, 0x0401, 0x0503},
       {"h2", "h2-16", "h2-15", "h2-14", "spdy/3.1", "spdy/3", "http/1.1"},
       true,
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.Str());
    Hello h = capture(profile(c.id));
    // Guards the iterator range below, which would run past the end of a shorter list.
    ASSERT_GE(h.ciphers.size(), c.ciphersStart.size());
    EXPECT_EQ(std::vector<uint16_t>(h.ciphers.begin(), h.ciphers.begin() + c.ciphersStart.size()), c.ciphersStart);
    ASSERT_TRUE(h.ext(kGroups));
    EXPECT_EQ(u16List(*h.ext(kGroups), 2), c.groups);
    ASSERT_TRUE(h.ext(kSigAlgs));
    auto sigalgs = u16List(*h.ext(kSigAlgs), 2);
    ASSERT_GE(sigalgs.size(), c.sigalgsStart.size());
    EXPECT_EQ(std::vector<uint16_t>(sigalgs.begin(), sigalgs.begin() + c.sigalgsStart.size()), c.sigalgsStart);
    ASSERT_TRUE(h.ext(kAlpn));
    EXPECT_EQ(alpnList(*h.ext(kAlpn)), c.alpn);
    ASSERT_TRUE(h.ext(kSni));
    // The size test comes first, so the indexing is reached only with two entries. The two values
    // must differ because TLS forbids repeating an extension type: 0x1a1a then 0x2a2a counts as
    // GREASE, 0x1a1a twice does not.
    EXPECT_EQ(h.extensions.size() >= 2 && isGrease(h.extensions[0].first) && isGrease(h.extensions[1].first) &&
                  h.extensions[0].first != h.extensions[1].first,
              c.grease)
        << "GREASE extensions come first";
    if (c.grease) {
      // The braces make a vector of one zero byte, not an empty one.
      EXPECT_EQ(h.extensions[1].second, std::vector<uint8_t>{0});
    }
    EXPECT_EQ(h.ext(kTicket) != nullptr, c.ticket);
    EXPECT_EQ(h.ext(kSct) != nullptr, c.sct);
    EXPECT_TRUE(h.ext(kStatus));
    EXPECT_FALSE(h.ext(kEtm)) << "no browser offers encrypt-then-MAC";
    EXPECT_EQ(h.ext(kRecordSizeLimit) != nullptr, c.recordSizeLimit);
    if (c.recordSizeLimit) {
      // 0x4001 is 16385: the 2^14 bytes of a full TLS 1.3 record plus its content type byte. The
      // extra parentheses keep the comma from splitting the macro arguments.
      EXPECT_EQ(*h.ext(kRecordSizeLimit), (std::vector<uint8_t>{0x40, 0x01}));
    }
    // A profile without the padding extension passes here; the next test makes it compulsory for
    // Chrome.
    if (h.ext(kPadding)) {
      EXPECT_EQ(h.handshakeLength, 512u) << "padded to 512 bytes";
    }
  }
}

TEST(ClientHello, ChromeIsPaddedTo512Bytes) {
  Hello h = capture(profile(HelloChrome_106));
  EXPECT_TRUE(h.ext(kPadding));
  EXPECT_EQ(h.handshakeLength, 512u);
}

TEST(ClientHello, RandomizedDrawsAFreshShapeEachTime) {
  // Keyed by the cipher list in order, so equal draws collapse. Two different lists among the
  // eight draws are enough, and repeats are allowed.
  std::set<std::vector<uint16_t>> shapes;
  for (int i = 0; i < 8; ++i) {
    Hello h = capture(profile(HelloRandomized));
    // A failed capture gives an empty list, which would otherwise count as a shape of its own.
    ASSERT_FALSE(h.ciphers.empty());
    shapes.insert(h.ciphers);
  }
  EXPECT_GT(shapes.size(), 1u);
}

// WebsocketHandshake leaves exactly one ALPN extension holding only "http/1.1".
TEST(ClientHello, WebsocketHandshakeOffersOnlyHttp11) {
  for (const auto& id : {HelloChrome_106, HelloFirefox_105, HelloSafari_16_0, HelloIOS_14, HelloRandomized}) {
    SCOPED_TRACE(id.Str());
    Hello h = capture(profile(id), true);
    // Checked apart from the content, because ext() below would show only the first of two ALPN
    // extensions.
    EXPECT_EQ(h.count(kAlpn), 1);
    ASSERT_TRUE(h.ext(kAlpn));
    EXPECT_EQ(alpnList(*h.ext(kAlpn)), std::vector<std::string>{"http/1.1"});
  }
}

TEST(ClientHello, StandardClientOffersItsOwnAlpnAndNoSniForAnAddress) {
  // The server name extension carries DNS names only, so an address literal must leave it out.
  Config c = named("127.0.0.1");
  c.NextProtos = {"http/1.1"};
  Hello h = capture([&](ConnPtr conn) { return Client(std::move(conn), c); });
  EXPECT_FALSE(h.ext(kSni));
  ASSERT_TRUE(h.ext(kAlpn));
  EXPECT_EQ(alpnList(*h.ext(kAlpn)), std::vector<std::string>{"http/1.1"});

  // With no NextProtos set, the extension must be missing altogether rather than sent with an
  // empty list.
  Hello none = capture([](ConnPtr conn) { return Client(std::move(conn), named("x.test")); });
  EXPECT_FALSE(none.ext(kAlpn));
}

// "GET /name" over TLS to the test server; the whole reply.
Task<Result<std::string>> get(uint16_t port, std::function<Result<TlsConnPtr>(ConnPtr)> make, std::string name,
                              bool websocket = false) {
  // The parameters are taken by value because they have to outlive the coroutine's suspensions.
  auto tcp = co_await common::net::DialTcp(Context::Background(), {common::net::IPv4::loopback(), port});
  if (!tcp) co_return Fail(tcp.error());
  auto tls = make(*tcp);
  if (!tls) co_return Fail(tls.error());
  // (No co_await inside ?: here: g++ 12 miscompiles it.)
  Status hs;
  if (websocket) {
    hs = co_await std::static_pointer_cast<UConn>(*tls)->WebsocketHandshake();
  } else {
    hs = co_await (*tls)->Handshake(Context::Background());
  }
  if (!hs) co_return Fail(hs.error());
  // HTTP/1.0 lets the server end the reply by closing, which is what stops the read loop below.
  std::string request = "GET /" + name + " HTTP/1.0\r\n\r\n";
  if (auto w = co_await (*tls)->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
      !w) {
    co_return Fail(w.error());
  }
  std::string reply;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await (*tls)->Read(buf);
    if (!n) {
      // End of stream is the normal way out; another error discards what was read so far.
      if (n.error() == common::errors::ErrEOF) break;
      co_return Fail(n.error());
    }
    reply.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return reply;
}

// Without an id this makes a standard client, with one a UConn of that profile; get() may use
// websocket only with the latter.
std::function<Result<TlsConnPtr>(ConnPtr)> pinned(std::string fingerprint, std::optional<UClientHelloID> id = {}) {
  return [fingerprint, id](ConnPtr c) -> Result<TlsConnPtr> {
    auto cfg = std::make_shared<Config>();
    // Neither test certificate is made for this name, so a connection that succeeds owes it to the
    // pin and not to a name match.
    cfg->ServerName = "pin.test";
    auto p = GetSpecifiedFingerprintTLSConfig(cfg, fingerprint);
    if (!p) return Fail(p.error());
    if (!id) return Client(std::move(c), **p);
    auto u = UClient(std::move(c), **p, *id);
    if (!u) return Fail(u.error());
    return TlsConnPtr(*u);
  };
}

struct ServerFixture : ::testing::Test {
  testing_support::TempDir dir;
  std::optional<testing_support::Certificate> leaf, real;
  // A failed ASSERT here keeps gtest from running the test body, so the tests can dereference leaf
  // and real directly.
  void SetUp() override {
    leaf = testing_support::MakeCertificate(dir, "leaf.test");
    real = testing_support::MakeCertificate(dir, "real.test");
    ASSERT_TRUE(leaf && real);
    dir.Write("hello.txt", "hello over tls");
  }
};

using PinnedServer = ServerFixture;

TEST_F(PinnedServer, TheRightPinConnectsAndAWrongOneFails) {
  testing_support::TlsServer server(*leaf, dir.Path());
  ASSERT_TRUE(server.Ready());
  auto ok = task::RunSync(get(server.Port(), pinned(leaf->Fingerprint()), "hello.txt"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(ok->find("hello over tls"), std::string::npos) << *ok;

  // Same server and request as above; only the pin differs.
  auto wrong = task::RunSync(get(server.Port(), pinned(real->Fingerprint()), "hello.txt"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "certificate fingerprints do not match");
}

// An attacker's own leaf with the real certificate appended must not pass for the real server.
TEST_F(PinnedServer, ThePinnedCertificateSentSecondIsRefused) {
  testing_support::TlsServer server(*leaf, dir.Path(), real->CertFile);
  ASSERT_TRUE(server.Ready());
  // The pinned certificate is among those sent, but second, so a check that accepted a match
  // anywhere in the chain would wrongly connect.
  auto r = task::RunSync(get(server.Port(), pinned(real->Fingerprint()), "hello.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "certificate fingerprints do not match");
}

TEST_F(PinnedServer, EveryProfileCompletesAHandshake) {
  testing_support::TlsServer server(*leaf, dir.Path());
  ASSERT_TRUE(server.Ready());
  for (const auto& id : {HelloChrome_106, HelloFirefox_105, HelloSafari_16_0, HelloIOS_14, HelloRandomized}) {
    for (bool websocket : {false, true}) {
      SCOPED_TRACE(id.Str() + (websocket ? " websocket" : ""));
      // The id makes pinned() return a UConn, as the websocket handshake needs.
      auto r = task::RunSync(get(server.Port(), pinned(leaf->Fingerprint(), id), "hello.txt", websocket));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_NE(r->find("hello over tls"), std::string::npos);
    }
    // Shows that the profile clients enforce the pin too, and that the successes above were not
    // due to a skipped check.
    auto wrong = task::RunSync(get(server.Port(), pinned(real->Fingerprint(), id), "hello.txt"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(), "certificate fingerprints do not match");
  }
}

using StandardServer = ServerFixture;

TEST_F(StandardServer, ChainAndNameAreCheckedAgainstTheTrustPool) {
  testing_support::TlsServer server(*leaf, dir.Path());
  ASSERT_TRUE(server.Ready());
  auto standard = [](std::string host) { return [host](ConnPtr c) { return Client(std::move(c), named(host)); }; };
  // The added certificates are shared state rather than part of a client's Config, so the test
  // starts from a clean pool and resets it again at the end.
  ResetCertificate();
  auto unknown = task::RunSync(get(server.Port(), standard("leaf.test"), "hello.txt"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "tls: failed to verify certificate: self-signed certificate");

  // The leaf is self-signed, so adding it makes it its own trust root.
  ASSERT_TRUE(AddCertificate(leaf->Pem()));
  auto trusted = task::RunSync(get(server.Port(), standard("leaf.test"), "hello.txt"));
  ASSERT_TRUE(trusted) << trusted.error().Message();
  // The chain is trusted by now, so only the name can make this one fail.
  auto otherName = task::RunSync(get(server.Port(), standard("real.test"), "hello.txt"));
  ASSERT_FALSE(otherName);
  EXPECT_EQ(otherName.error().Message(), "tls: failed to verify certificate: hostname mismatch");
  ResetCertificate();
}

}  // namespace
}  // namespace core::component::tls
