// The buffer-driven client against an OpenSSL server in the same process: the session ID chosen
// from the hello, the version cap and the browser profiles.
#include "core/component/tls/memory.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>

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

}  // namespace
}  // namespace core::component::tls
