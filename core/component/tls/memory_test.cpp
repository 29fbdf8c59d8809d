// The buffer-driven client against an OpenSSL server in the same process: the session ID chosen
// from the hello, the version cap and the browser profiles.
#include "core/component/tls/memory.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>
#include <set>
#include <thread>

#include "core/component/tls/pool.hpp"
#include "testing/tls_server.hpp"

namespace core::component::tls {
namespace {

using testing_support::TempDir;

struct ServerSeen {
  std::vector<uint8_t> sessionID;
};

int recordHello(SSL* s, int*, void* arg) {
  const unsigned char* id = nullptr;
  const size_t n = SSL_client_hello_get0_session_id(s, &id);
  static_cast<ServerSeen*>(arg)->sessionID.assign(id, id + n);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Runs c against a server of cert speaking up to maxServer; the server's view of the hello.
Result<ServerSeen> handshake(MemoryClient& c, const testing_support::Certificate& cert, int maxServer) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ServerSeen seen;
  SSL_CTX_set_max_proto_version(ctx.get(), maxServer);
  SSL_CTX_set_client_hello_cb(ctx.get(), recordHello, &seen);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.CertFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), cert.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail("test server certificate");
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> s(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(s.get(), in, out);
  SSL_set_accept_state(s.get());
  for (int round = 0; round < 10; ++round) {
    auto done = c.Step();
    if (!done) return Fail(done.error());
    auto toServer = c.TakeOutput();
    if (!toServer.empty()) BIO_write(in, toServer.data(), static_cast<int>(toServer.size()));
    if (*done) return seen;
    (void)SSL_do_handshake(s.get());
    std::vector<uint8_t> back(static_cast<size_t>(BIO_ctrl_pending(out)));
    if (!back.empty()) BIO_read(out, back.data(), static_cast<int>(back.size()));
    if (auto st = c.Feed(back); !st) return Fail(st.error());
  }
  return Fail("handshake did not finish");
}

TEST(MemoryClient, SessionIDChosenFromTheHelloUnderEveryVersionAndProfile) {
  TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "memory.test");
  ASSERT_TRUE(cert) << "needs the openssl tool (package openssl)";
  struct Case {
    const char* what;
    const UClientHelloID* profile;
    uint16_t cap;   // the client's MaxVersion
    int server;     // the server's highest version
    uint16_t want;  // negotiated
  } cases[] = {
      {"standard", nullptr, 0, TLS1_3_VERSION, 0x0304},
      {"standard, capped at 1.2", nullptr, 0x0303, TLS1_3_VERSION, 0x0303},
      {"standard, 1.2 server", nullptr, 0, TLS1_2_VERSION, 0x0303},
      {"chrome", &HelloChrome_106, 0, TLS1_3_VERSION, 0x0304},
      {"firefox, capped at 1.2", &HelloFirefox_105, 0x0303, TLS1_3_VERSION, 0x0303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg;
    cfg.ServerName = "memory.test";
    cfg.InsecureSkipVerify = true;
    cfg.MaxVersion = c.cap;
    std::vector<uint8_t> shown;  // the hello the generator was given
    auto gen = [&](std::span<const uint8_t> hello, std::span<uint8_t, 32> id) {
      shown.assign(hello.begin(), hello.end());
      for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xa0 + i);
      return Status{};
    };
    auto client = MemoryClient::New(cfg, c.profile, gen);
    ASSERT_TRUE(client) << client.error().Message();
    auto seen = handshake(**client, *cert, c.server);
    ASSERT_TRUE(seen) << seen.error().Message();
    EXPECT_EQ((*client)->State().Version, c.want);
    // The generator saw a ClientHello with a zero session ID; the server got that one ID.
    ASSERT_GT(shown.size(), 71u);
    EXPECT_EQ(shown[0], 0x01);
    EXPECT_EQ(std::vector<uint8_t>(shown.begin() + 39, shown.begin() + 71), std::vector<uint8_t>(32, 0));
    ASSERT_EQ(seen->sessionID.size(), 32u);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(seen->sessionID[i], 0xa0 + i);
  }
}

TEST(MemoryClient, RefusedGeneratorsAndCertificatesFail) {
  TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "memory.test");
  ASSERT_TRUE(cert) << "needs the openssl tool (package openssl)";
  Config cfg;
  cfg.ServerName = "memory.test";
  // The generator's error is the client's: nothing is sent.
  auto refuse = [](std::span<const uint8_t>, std::span<uint8_t, 32>) { return Status(Fail("no id for you")); };
  auto c = MemoryClient::New(cfg, nullptr, refuse);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "no id for you");
  // Verification stays on: the self-signed certificate is not trusted.
  auto plain = MemoryClient::New(cfg, nullptr);
  ASSERT_TRUE(plain);
  auto seen = handshake(**plain, *cert, TLS1_3_VERSION);
  ASSERT_FALSE(seen);
  EXPECT_NE(seen.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << seen.error().Message();
  // A cap that is no TLS version.
  cfg.MaxVersion = 0x0301;
  auto bad = MemoryClient::New(cfg, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tls: unsupported maximum version 0x301");
}

// A hello with a chosen session ID is built in a library context of its own; the certificate
// check there still uses the trust store and the server name.
TEST(MemoryClient, ChosenSessionIDKeepsTheCertificateCheck) {
  TempDir dir;
  auto cert = testing_support::MakeCertificate(dir, "memory.test");
  ASSERT_TRUE(cert) << "needs the openssl tool (package openssl)";
  const auto der = cert->Der();
  const unsigned char* p = der.data();
  std::shared_ptr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  ASSERT_TRUE(x509);
  auto trusting = CertPool::Make({x509});
  ASSERT_TRUE(trusting) << trusting.error().Message();
  auto gen = [](std::span<const uint8_t>, std::span<uint8_t, 32> id) {
    std::fill(id.begin(), id.end(), 0x11);
    return Status{};
  };
  struct Case {
    const char* what;
    CertPoolPtr roots;
    const char* name;
    bool ok;
  } cases[] = {
      {"trusted root, its name", *trusting, "memory.test", true},
      {"trusted root, another name", *trusting, "other.test", false},
      {"system roots only", trustCertPool(), "memory.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg;
    cfg.ServerName = c.name;
    cfg.RootCAs = c.roots;
    auto client = MemoryClient::New(cfg, nullptr, gen);
    ASSERT_TRUE(client) << client.error().Message();
    auto seen = handshake(**client, *cert, TLS1_3_VERSION);
    EXPECT_EQ(seen.has_value(), c.ok) << (seen ? "" : seen.error().Message());
    if (!c.ok && !seen) {
      EXPECT_NE(seen.error().Message().find("tls: failed to verify certificate"), std::string::npos)
          << seen.error().Message();
    }
  }
}

// The client random of a ClientHello record: after the record header (5), the handshake header
// (4) and the version (2).
std::vector<uint8_t> helloRandom(const std::vector<uint8_t>& record) {
  if (record.size() < 43) return {};
  return {record.begin() + 11, record.begin() + 43};
}

// The random of the first hello of an ordinary client made in the default library.
std::vector<uint8_t> ordinaryHelloRandom(SSL_CTX* ctx) {
  std::unique_ptr<SSL, decltype(&SSL_free)> s(SSL_new(ctx), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(s.get(), in, out);
  SSL_set_connect_state(s.get());
  (void)SSL_do_handshake(s.get());
  std::vector<uint8_t> hello(static_cast<size_t>(BIO_ctrl_pending(out)));
  if (!hello.empty()) BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  return helloRandom(hello);
}

// Hellos built twice (a chosen session ID) replay their random draws in a library of their own:
// ordinary clients, on another thread at the same time and on this thread right after, draw
// fresh bytes throughout, and the process's random method stays OpenSSL's own.
TEST(MemoryClient, ReplayedRandomStaysInItsOwnLibrary) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> plain(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(plain);
  std::vector<std::vector<uint8_t>> concurrent;
  std::atomic<bool> started{false};
  std::jthread other([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      concurrent.push_back(ordinaryHelloRandom(plain.get()));
      started = true;
    }
  });
  while (!started) std::this_thread::yield();

  auto gen = [](std::span<const uint8_t>, std::span<uint8_t, 32> id) {
    std::fill(id.begin(), id.end(), 0x5a);
    return Status{};
  };
  std::vector<std::vector<uint8_t>> replayed, after;
  for (int i = 0; i < 20; ++i) {
    Config cfg;
    cfg.ServerName = "memory.test";
    cfg.InsecureSkipVerify = true;
    auto c = MemoryClient::New(cfg, i % 2 ? &HelloChrome_106 : nullptr, gen);
    ASSERT_TRUE(c) << c.error().Message();
    auto step = (*c)->Step();
    ASSERT_TRUE(step && !*step);
    replayed.push_back(helloRandom((*c)->TakeOutput()));
    after.push_back(ordinaryHelloRandom(plain.get()));
  }
  other.request_stop();
  other.join();

  ASSERT_FALSE(concurrent.empty());
  std::set<std::vector<uint8_t>> seen;
  for (const auto* list : {&replayed, &after, &concurrent}) {
    for (const auto& r : *list) {
      ASSERT_EQ(r.size(), 32u);
      EXPECT_TRUE(seen.insert(r).second) << "a hello random seen twice";
    }
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(RAND_get_rand_method(), RAND_OpenSSL());
#pragma GCC diagnostic pop
}

}  // namespace
}  // namespace core::component::tls
