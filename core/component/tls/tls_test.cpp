/*
 * Tests how TLS handshakes report failures from the connection below, how fingerprints are parsed
 * and matched against a certificate chain, how the root pool changes, and how a browser profile is
 * chosen. The pool and the rolled profile are process-wide, so the tests that modify them reset
 * them first instead of relying on test order. Table-driven tests print the case's name or text
 * with a failed check, since one loop covers several inputs.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/component/tls/config.hpp"
#include "core/component/tls/fingerprint.hpp"
#include "core/component/tls/handshake.hpp"
#include "core/component/tls/pool.hpp"
#include "testing/log_capture.hpp"
#include "testing/script_conn.hpp"
#include "testing/tls_server.hpp"

namespace core::component::tls {
namespace {

using testing_support::TempDir;

// 64 hex digits, which decode to the 32 bytes of a SHA-256 digest; the first is 0x01 and the last
// 0xef, as TextForms checks.
constexpr std::string_view kPinHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(HandshakeClient, RunsOnTheConnectionsStrandAndReportsItsFailureAsItWas) {
  // A connection below TLS that fails: a proxy's stream whose relay went away, or a socket
  // reset. The handshake reports that failure, not a generic input/output error.
  struct Case {
    const char* what;
    Error failure;
  } cases[] = {
      {"a failure of the layer below", Error("relay went away")},
      {"a system error", common::errors::FromErrorCode(boost::asio::error::connection_reset)},
  };
  for (const auto& c : cases) {
    // The script holds a single step, the failure. The bytes found in Written() at the end show
    // that the error surfaced after the hello was sent, not before the handshake began.
    auto conn =
        std::make_shared<testing_support::ScriptConn>(std::vector<testing_support::ScriptConn::Step>{c.failure});
    Config cfg;
    cfg.ServerName = "a.test";
    // This session serves only the executor check; HandshakeClient below is given the connection
    // itself.
    auto session = Client(conn, cfg);
    ASSERT_TRUE(session) << c.what;
    EXPECT_TRUE((*session)->GetExecutor() == conn->GetExecutor()) << c.what << ": TLS runs on the connection's strand";
    auto t = common::task::RunSync(HandshakeClient(Context::Background(), conn, cfg, ""));
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error().Message(), c.failure.Message()) << c.what;
    EXPECT_FALSE(conn->Written().empty()) << c.what << ": the hello went out first";
  }
}

// Colons, upper case and outer spaces are accepted, inner spaces are not. The refused texts reach
// different checks: 40 digits are valid hex but give 20 bytes instead of 32, "abc" has an odd
// length, and "zz" has an even length but no hex digits.
TEST(ConvertFingerprint, TextForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {" 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF ", ""},
      {std::string(kPinHex), ""},
      {"01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef",
       "encoding/hex: invalid byte: U+0020 ' '"},
      {"0123456789abcdef0123456789abcdef01234567", "fingerprint string length error,need sha256 fingerprint"},
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    auto pin = convertFingerprint(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(pin) << c.text << ": " << pin.error().Message();
      // Looking at both ends shows that the text was decoded in order and to its full length.
      EXPECT_EQ((*pin)[0], 0x01);
      EXPECT_EQ((*pin)[31], 0xef);
    } else {
      ASSERT_FALSE(pin) << c.text;
      EXPECT_EQ(pin.error().Message(), c.error);
    }
  }
}

TEST(GetSpecifiedFingerprintTLSConfig, NoConfigGivesOnlyThePinningSettings) {
  auto cfg = GetSpecifiedFingerprintTLSConfig(nullptr, kPinHex);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // These two belong together: the ordinary chain check is turned off and the fingerprint callback
  // decides instead. Skipping without a callback would accept any certificate.
  EXPECT_TRUE((*cfg)->InsecureSkipVerify);
  EXPECT_TRUE((*cfg)->VerifyPeerCertificate);
  // Compares pointers, so it holds only while no other pool is published between the two calls.
  EXPECT_EQ((*cfg)->RootCAs, trustCertPool());
  EXPECT_TRUE((*cfg)->ServerName.empty());
  EXPECT_TRUE((*cfg)->NextProtos.empty());
}

TEST(GetSpecifiedFingerprintTLSConfig, ABadFingerprintLeavesTheConfigAlone) {
  auto mine = std::make_shared<Config>();
  mine->ServerName = "a.test";
  // "0123" is valid hex but only two bytes long, so it fails on length. The fingerprint has to be
  // checked before the config is touched, or a failed call would leave the caller's config with
  // verification off and no pin.
  auto cfg = GetSpecifiedFingerprintTLSConfig(mine, "0123");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "fingerprint string length error,need sha256 fingerprint");
  EXPECT_FALSE(mine->InsecureSkipVerify);
  EXPECT_FALSE(mine->VerifyPeerCertificate);

  // The same object is used again to show that the failed call did not spoil it for a valid one.
  auto ok = GetSpecifiedFingerprintTLSConfig(mine, kPinHex);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get(), mine.get()) << "changed in place";
  EXPECT_EQ(mine->ServerName, "a.test") << "other settings stay";
}

// Only the leaf counts: a server can send anybody's certificate after its own.
TEST(VerifyFingerprint, OnlyTheLeafMatches) {
  TempDir dir;
  auto real = testing_support::MakeCertificate(dir, "real.test");
  auto other = testing_support::MakeCertificate(dir, "other.test");
  ASSERT_TRUE(real && other);
  auto pin = convertFingerprint(real->Fingerprint());
  ASSERT_TRUE(pin);
  auto verify = verifyFingerprint(*pin);
  const std::vector<uint8_t> garbage{0x30, 0x03, 0x01, 0x02};
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> chain;
    bool accepted;
  } cases[] = {
      {"leaf", {real->Der()}, true},
      {"leaf then an unparsable certificate", {real->Der(), garbage}, true},
      {"pinned certificate second", {other->Der(), real->Der()}, false},
      {"unparsable leaf, pinned second", {garbage, real->Der()}, false},
      {"another certificate", {other->Der()}, false},
      {"nothing sent", {}, false},
  };
  for (const auto& c : cases) {
    auto st = verify(c.chain);
    EXPECT_EQ(st.has_value(), c.accepted) << c.name;
    // Every refusal carries the same message, so a caller cannot tell an empty chain or an
    // unparsable leaf from a plain mismatch.
    if (!st) {
      EXPECT_EQ(st.error().Message(), "certificate fingerprints do not match") << c.name;
    }
  }
}

// Runs OpenSSL's own verification against the pool's store with no extra intermediates, so the
// result depends on the roots alone. d2i_X509 advances the pointer it is given, hence the separate
// p into der. The context borrows x rather than owning it, so it is freed first.
bool trusts(const CertPoolPtr& pool, const testing_support::Certificate& cert) {
  auto der = cert.Der();
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, pool->Store(), x, nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(x);
  return ok;
}

TEST(TrustCertPool, AddAndReset) {
  TempDir dir;
  auto a = testing_support::MakeCertificate(dir, "a.test");
  auto b = testing_support::MakeCertificate(dir, "b.test");
  ASSERT_TRUE(a && b);
  // Starts from the system roots in case an earlier test in this process added others. The
  // snapshot taken next is the reference for the later comparisons.
  ResetCertificate();
  auto before = trustCertPool();
  EXPECT_FALSE(trusts(before, *a));

  EXPECT_EQ(AddCertificate("").error().Message(), "certificate is empty");
  EXPECT_EQ(AddCertificate("no pem here").error().Message(), "add certificate failed");
  std::string damaged = b->Pem();
  // Hits the middle of the text, away from the BEGIN and END markers, so the block is still found
  // and it is its parsing that fails.
  damaged[damaged.size() / 2] = '!';
  EXPECT_EQ(AddCertificate(damaged).error().Message(), "add certificate failed");
  // Pointer equality is stricter than equal contents: a failed add must not even publish an
  // identical new pool.
  EXPECT_EQ(trustCertPool(), before) << "failed adds leave the pool unchanged";

  // One good and one damaged block: the good one is added.
  ASSERT_TRUE(AddCertificate(damaged + a->Pem()));
  auto after = trustCertPool();
  EXPECT_TRUE(trusts(after, *a));
  EXPECT_FALSE(trusts(after, *b));
  // Only the block that parsed is kept, so the damaged one leaves no entry behind.
  EXPECT_EQ(after->Added().size(), 1u);
  EXPECT_FALSE(trusts(before, *a)) << "a snapshot taken earlier never changes";

  ResetCertificate();
  EXPECT_FALSE(trusts(trustCertPool(), *a));
  EXPECT_TRUE(trustCertPool()->Added().empty());
}

// The rolled profile is drawn at the first lookup other than "none" and kept for the process.
TEST(GetFingerprint, RollsOnceAtTheFirstLookupThatNeedsIt) {
  // Forgets any earlier roll, so the first lookup below really is the first.
  detail::ResetRolledFingerprint();
  testing_support::LogCapture log;
  EXPECT_FALSE(GetFingerprint("none"));
  for (const auto& ev : log.Take()) EXPECT_EQ(ev.Payload.find("HelloID"), std::string::npos) << ev.Payload;

  // Asking for a named profile still triggers the roll, so two events are expected: the rolled
  // name, then the profile actually chosen.
  auto chrome = GetFingerprint("chrome");
  ASSERT_TRUE(chrome);
  EXPECT_EQ(*chrome, HelloChrome_106);
  auto events = log.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(
      events[0].Payload == "initial random HelloID:chrome" || events[0].Payload == "initial random HelloID:safari" ||
      events[0].Payload == "initial random HelloID:ios" || events[0].Payload == "initial random HelloID:firefox")
      << events[0].Payload;
  EXPECT_EQ(events[1].Payload, "use specified fingerprint:Chrome");

  // Both lookups return the profile rolled during the "chrome" lookup above; nothing is drawn
  // again.
  auto first = GetFingerprint("random");
  auto second = GetFingerprint("random");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, HelloRandomized) << "randomized is never rolled";
  EXPECT_TRUE(log.Contains("use initial random HelloID:" + first->Client));

  // Names are case-sensitive: "chrome" and "random" are known, but these spellings find nothing.
  EXPECT_FALSE(GetFingerprint("Random"));
  EXPECT_FALSE(GetFingerprint("Chrome"));
  EXPECT_EQ(GetFingerprint("randomized"), HelloRandomized);
  EXPECT_EQ(GetFingerprint("ios")->Str(), "iOS-14");
}

TEST(RollFingerprint, DrawsOnlyTheFourWeightedNames) {
  std::map<std::string, int> seen;
  // A client enters the map only when it is drawn, so the loop below checks the names that really
  // occurred.
  for (int i = 0; i < 400; ++i) ++seen[RollFingerprint().Client];
  for (const auto& [client, n] : seen) {
    EXPECT_TRUE(client == "Chrome" || client == "Safari" || client == "iOS" || client == "Firefox") << client;
  }
  // With a sixfold weight, 400 draws make a chance failure of this comparison practically
  // impossible. It checks the order of the two counts, not the ratio. Indexing a client that was
  // never drawn yields zero.
  EXPECT_GT(seen["Chrome"], seen["Firefox"]) << "chrome weighs six times firefox";
}

}  // namespace
}  // namespace core::component::tls
