#include "core/component/tls/pool.hpp"

#include <atomic>
#include <climits>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace core::component::tls {

namespace {

// Serialises the writers; readers only load the snapshot.
std::mutex writeMu;

std::atomic<CertPoolPtr>& current() {
  static std::atomic<CertPoolPtr> pool{[] {
    auto p = CertPool::Make({});
    // Without any system roots the pool is still usable: pins and added roots work.
    return p ? *p : nullptr;
  }()};
  return pool;
}

// Each "CERTIFICATE" block of the text, parsed on its own so that one damaged block does not
// hide the others.
std::vector<std::shared_ptr<X509>> parsePemCertificates(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::shared_ptr<X509>> out;
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string_view::npos) break;
    std::string_view block = text.substr(at, end + kEnd.size() - at);
    if (block.size() > static_cast<size_t>(INT_MAX)) break;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                  &BIO_free);
    if (!bio) continue;
    if (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x, &X509_free);
  }
  ERR_clear_error();
  return out;
}

}  // namespace

CertPool::~CertPool() { X509_STORE_free(store_); }

Result<CertPoolPtr> CertPool::Make(std::vector<std::shared_ptr<X509>> added) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return Fail("create certificate store failed");
  // The system roots: the default file and directory (SSL_CERT_FILE / SSL_CERT_DIR honoured).
  if (X509_STORE_set_default_paths(store) != 1) ERR_clear_error();
  for (const auto& c : added) {
    // A certificate that is already a system root is fine ("cert already in hash table").
    if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();
  }
  return CertPoolPtr(new CertPool(store, std::move(added)));
}

CertPoolPtr trustCertPool() { return current().load(std::memory_order_acquire); }

Status AddCertificate(std::string_view text) {
  if (text.empty()) return Fail("certificate is empty");
  auto certs = parsePemCertificates(text);
  if (certs.empty()) return Fail("add certificate failed");
  std::lock_guard l(writeMu);
  auto old = current().load(std::memory_order_acquire);
  std::vector<std::shared_ptr<X509>> added = old ? old->Added() : std::vector<std::shared_ptr<X509>>{};
  added.insert(added.end(), certs.begin(), certs.end());
  auto next = CertPool::Make(std::move(added));
  if (!next) return Fail(next.error());
  current().store(*next, std::memory_order_release);
  return {};
}

void ResetCertificate() {
  std::lock_guard l(writeMu);
  if (auto fresh = CertPool::Make({})) current().store(*fresh, std::memory_order_release);
}

}  // namespace core::component::tls
