/*
 * Builds the TLS credentials that one side's sessions share, and frees them. A client gets the
 * certificates it trusts; a server gets its certificate, a session-ticket key and, when early data
 * is allowed, a replay check backed by the table of hellos in the same Credentials object.
 */
#include <openssl/x509.h>

#include "core/common/format/format.hpp"
#include "core/transport/quic/endpoint.hpp"

namespace core::transport::quic {

// Each member is tested first because the builders below can fail half-way and drop a partly
// filled object. The ticket key is wiped before its memory is released.
Credentials::~Credentials() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (ticketKey.data) gnutls_memset(ticketKey.data, 0, ticketKey.size), gnutls_free(ticketKey.data);
  if (antiReplay) gnutls_anti_replay_deinit(antiReplay);
}

namespace {

// Bounds the memory the replay table can take.
constexpr size_t kMaxSeen = 4096;

// GnuTLS asks whether a ClientHello carrying early data was seen within its window.
int rememberHello(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto* c = static_cast<Credentials*>(ptr);
  std::lock_guard l(c->seenMu);
  const time_t now = time(nullptr);
  // Expired entries go first, so that they neither count towards the limit nor match a new hello.
  std::erase_if(c->seen, [now](const auto& e) { return e.second < now; });
  std::string k(reinterpret_cast<const char*>(key->data), key->size);
  // A full table answers as if the hello had been seen: with 4096 unexpired entries a new one is
  // refused early data rather than let through unrecorded.
  if (c->seen.contains(k) || c->seen.size() >= kMaxSeen) return GNUTLS_E_DB_ENTRY_EXISTS;
  c->seen.emplace(std::move(k), expires);
  return 0;
}

}  // namespace

Result<std::shared_ptr<Credentials>> ClientCredentials(const Config& cfg) {
  auto c = std::make_shared<Credentials>();
  if (gnutls_certificate_allocate_credentials(&c->cred) != 0) return Fail("quic: tls credentials");
  // Without verification no roots are needed, so RootCAs is not even looked at.
  if (cfg.InsecureSkipVerify) return c;
  // The core's pool: the operating system's roots plus the certificates added to it. GnuTLS
  // reads the system roots from the same place OpenSSL does; the added ones are handed over.
  auto pool = cfg.RootCAs ? cfg.RootCAs : component::tls::trustCertPool();
  if (gnutls_certificate_set_x509_system_trust(c->cred) < 0) return Fail("quic: system trust store");
  for (const auto& x : pool->Added()) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the output itself, hence the OPENSSL_free below,
    // which comes before the result check so that a failure does not leak it.
    const int n = i2d_X509(x.get(), &der);
    if (n <= 0) continue;
    gnutls_datum_t d{der, static_cast<unsigned>(n)};
    const int rv = gnutls_certificate_set_x509_trust_mem(c->cred, &d, GNUTLS_X509_FMT_DER);
    OPENSSL_free(der);
    if (rv < 0) return Fail(Sprintf("quic: trust certificate: %s", gnutls_strerror(rv)));
  }
  return c;
}

Result<std::shared_ptr<Credentials>> ServerCredentials(const ServerConfig& cfg) {
  auto c = std::make_shared<Credentials>();
  if (gnutls_certificate_allocate_credentials(&c->cred) != 0) return Fail("quic: tls credentials");
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.CertificatePEM.data())),
                      static_cast<unsigned>(cfg.CertificatePEM.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.KeyPEM.data())),
                     static_cast<unsigned>(cfg.KeyPEM.size())};
  // Only negative values are errors; success may return a non-negative index.
  if (int rv = gnutls_certificate_set_x509_key_mem2(c->cred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0); rv < 0) {
    return Fail(Sprintf("quic: server certificate: %s", gnutls_strerror(rv)));
  }
  // The key is made afresh on each call, so tickets issued under one Credentials cannot be resumed
  // under another.
  if (gnutls_session_ticket_key_generate(&c->ticketKey) != 0) return Fail("quic: session ticket key");
  if (cfg.Allow0RTT) {
    if (gnutls_anti_replay_init(&c->antiReplay) != 0) return Fail("quic: anti-replay");
    gnutls_anti_replay_set_add_function(c->antiReplay, rememberHello);
    // A raw pointer to the object that owns antiReplay: it stays valid because the destructor ends
    // the replay check before the table goes.
    gnutls_anti_replay_set_ptr(c->antiReplay, c.get());
  }
  return c;
}

}  // namespace core::transport::quic
