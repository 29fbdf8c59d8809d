// TLS server certificates from configuration: PEM texts, PEM files, or a fresh self-signed pair.
//
//   auto cert = ParseCert(cfg.certificate, cfg.privateKey);   // both empty: self-signed
//   if (cert) cert->Use(sslContext);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/types.h>

#include "core/common/errors/errors.hpp"

namespace core::common::net {

// A certificate chain (leaf first) with the private key of the leaf.
class TlsCertificate {
 public:
  TlsCertificate(std::vector<std::shared_ptr<X509>> chain, std::shared_ptr<EVP_PKEY> key)
      : chain_(std::move(chain)), key_(std::move(key)) {}

  X509* Leaf() const { return chain_.front().get(); }
  const std::vector<std::shared_ptr<X509>>& Chain() const { return chain_; }
  EVP_PKEY* PrivateKey() const { return key_.get(); }
  // Installs the chain and the key as the server identity of ctx.
  Status Use(boost::asio::ssl::context& ctx) const;

 private:
  std::vector<std::shared_ptr<X509>> chain_;
  std::shared_ptr<EVP_PKEY> key_;
};

// Both texts empty: a fresh self-signed pair. Otherwise the texts as PEM, else as paths of PEM
// files; fails with "parse certificate failed, maybe format error:%s, or path error: %s".
// One text without the other is an error naming the missing one.
Result<TlsCertificate> ParseCert(std::string_view certificate, std::string_view privateKey);

}  // namespace core::common::net
