// The process-wide set of trusted root certificates that every TLS client of the core uses.
//
//   tls::ResetCertificate();                          // on every configuration apply: system roots
//   if (auto st = tls::AddCertificate(pem); !st) log(st.error());
//   auto pool = tls::trustCertPool();                 // the current snapshot, for one handshake
//   SSL_CTX_set1_verify_cert_store(ctx, pool->Store());
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "core/common/errors/errors.hpp"

namespace core::component::tls {

// An immutable set of root certificates: the operating system's roots plus added ones. A
// snapshot is never changed once published, so any number of handshakes may read it at once.
class CertPool {
 public:
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // The OpenSSL store holding every root of the pool; owned by the pool. Hand it to OpenSSL
  // with an up-reference (SSL_CTX_set1_verify_cert_store) and never add to it.
  X509_STORE* Store() const { return store_; }
  // The certificates added on top of the system roots, in the order added.
  const std::vector<std::shared_ptr<X509>>& Added() const { return added_; }

  // The system roots plus added.
  static Result<std::shared_ptr<const CertPool>> Make(std::vector<std::shared_ptr<X509>> added);

 private:
  CertPool(X509_STORE* store, std::vector<std::shared_ptr<X509>> added) : store_(store), added_(std::move(added)) {}
  X509_STORE* store_;
  std::vector<std::shared_ptr<X509>> added_;
};
using CertPoolPtr = std::shared_ptr<const CertPool>;

// The current pool (the system roots until something is added). Never null.
CertPoolPtr trustCertPool();

// Adds every certificate of the PEM text that parses. Fails with "certificate is empty" for
// empty text and "add certificate failed" when no block parses; the pool is then unchanged.
Status AddCertificate(std::string_view text);

// Makes the pool the operating system's roots again.
void ResetCertificate();

}  // namespace core::component::tls
