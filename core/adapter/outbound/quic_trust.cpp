#include "core/adapter/outbound/quic_trust.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"
#include "core/component/tls/config.hpp"
#include "core/component/tls/pool.hpp"

namespace core::adapter::outbound {

namespace {

// The first certificate of a PEM text.
Result<std::shared_ptr<X509>> firstCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!x) return Fail("CA cert is not PEM");
  return std::shared_ptr<X509>(x, X509_free);
}

}  // namespace

Status SetQuicTrust(transport::quic::Config& q, std::string_view protocol, std::string_view addr,
                    const std::string& caFile, const std::string& caText, const std::string& fingerprint) {
  std::string ca = caText;
  if (!caFile.empty()) {
    auto text = common::utils::ReadFile(caFile);
    if (!text) return Fail(common::format::Errorf("%s %s load ca error: %w", protocol, addr, text.error()));
    ca = std::move(*text);
  }
  if (!ca.empty()) {
    // The server's chain must lead to the CA and name the server (a self-signed server
    // certificate given as the CA is its own anchor).
    auto cert = firstCertificate(ca);
    if (!cert) return Fail(cert.error());
    auto pool = component::tls::CertPool::Make({*cert});
    if (!pool) return Fail(pool.error());
    q.RootCAs = *pool;
  }
  if (!fingerprint.empty()) {
    auto pin = component::tls::convertFingerprint(fingerprint);
    if (!pin) return Fail(pin.error());
    q.PinnedLeafSHA256 = *pin;
  }
  return {};
}

}  // namespace core::adapter::outbound
