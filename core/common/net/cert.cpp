#include "core/common/net/cert.hpp"

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/common/format/format.hpp"

namespace core::common::net {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The reason of the newest OpenSSL error, lower-case, behind what failed.
Error sslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return Error(Sprintf("%s: %s", what, reason ? reason : "unknown error"));
}

bool lastErrorIsNoPemData() {
  unsigned long code = ERR_peek_last_error();
  return code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
}

// True when the text holds a PEM block whose type is "PRIVATE KEY" or ends in " PRIVATE KEY".
bool hasPrivateKeyBlock(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----", kKey = "PRIVATE KEY";
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    std::string_view rest = text.substr(at + kBegin.size());
    size_t end = rest.find(kEnd);
    if (end == std::string_view::npos) return false;
    std::string_view type = rest.substr(0, end);
    if (type == kKey ||
        (type.size() > kKey.size() && type.ends_with(kKey) && type[type.size() - kKey.size() - 1] == ' ')) {
      return true;
    }
  }
  return false;
}

// Encrypted keys are not supported: never ask for a pass phrase (OpenSSL would prompt on the
// terminal).
int noPassphrase(char*, int, int, void*) { return -1; }

Result<BioPtr> memBio(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT_MAX)) return Fail("pem input too large");
  BioPtr b(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), &BIO_free);
  if (!b) return Fail(sslError("pem input"));
  return b;
}

Result<TlsCertificate> fromPem(std::string_view certPem, std::string_view keyPem) {
  ERR_clear_error();
  auto cb = memBio(certPem);
  if (!cb) return Fail(cb.error());
  std::vector<std::shared_ptr<X509>> chain;
  while (X509* x = PEM_read_bio_X509(cb->get(), nullptr, noPassphrase, nullptr)) chain.emplace_back(x, &X509_free);
  if (!lastErrorIsNoPemData()) return Fail(sslError("parse certificate"));
  ERR_clear_error();  // the end of the input reads as "no start line"
  if (chain.empty()) return Fail("failed to find any PEM data in certificate input");

  if (!hasPrivateKeyBlock(keyPem)) return Fail("failed to find any PEM data in key input");
  auto kb = memBio(keyPem);
  if (!kb) return Fail(kb.error());
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb->get(), nullptr, noPassphrase, nullptr);
  if (!k) return Fail(sslError("parse private key"));
  std::shared_ptr<EVP_PKEY> key(k, &EVP_PKEY_free);
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  return TlsCertificate(std::move(chain), std::move(key));
}

// The file's text, or the reason it cannot be read. The error names the file's role, never its
// path: a PEM text that failed to parse comes here as a "path", and a key must not end up in an
// error message.
Result<std::string> readFile(const std::string& path, std::string_view role) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(errors::Wrap(errors::FromErrorCode(std::error_code(errno, std::generic_category())),
                             Sprintf("open %s file", role)));
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Fail(Sprintf("read %s file: i/o error", role));
  return std::move(s).str();
}

Result<TlsCertificate> fromFiles(std::string_view certPath, std::string_view keyPath) {
  auto cert = readFile(std::string(certPath), "certificate");
  if (!cert) return Fail(cert.error());
  auto key = readFile(std::string(keyPath), "private key");
  if (!key) return Fail(key.error());
  return fromPem(*cert, *key);
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// A 2048-bit RSA key and a certificate for it that carries nothing but serial number 1: no
// names, no extensions, valid from and until 0001-01-01 00:00:00 UTC. It goes through PEM and
// back so that it is exactly what a configured pair would be.
Result<TlsCertificate> newRandomTLSKeyPair() {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) return Fail(sslError("generate rsa key"));

  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  if (!x) return Fail(sslError("create certificate"));
  static constexpr const char* kZeroTime = "00010101000000Z";
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) != 1 ||
      ASN1_TIME_set_string(X509_getm_notBefore(x.get()), kZeroTime) != 1 ||
      ASN1_TIME_set_string(X509_getm_notAfter(x.get()), kZeroTime) != 1 || X509_set_pubkey(x.get(), key.get()) != 1) {
    return Fail(sslError("create certificate"));
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return Fail(sslError("sign certificate"));

  BioPtr keyPem(BIO_new(BIO_s_mem()), &BIO_free);
  BioPtr certPem(BIO_new(BIO_s_mem()), &BIO_free);
  if (!keyPem || !certPem) return Fail(sslError("encode pem"));
  // The "traditional" form of an RSA key is the PKCS #1 block ("RSA PRIVATE KEY").
  if (PEM_write_bio_PrivateKey_traditional(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(sslError("encode private key"));
  }
  if (PEM_write_bio_X509(certPem.get(), x.get()) != 1) return Fail(sslError("encode certificate"));
  return fromPem(bioText(certPem.get()), bioText(keyPem.get()));
}

}  // namespace

Status TlsCertificate::Use(boost::asio::ssl::context& ctx) const {
  ERR_clear_error();
  SSL_CTX* c = ctx.native_handle();
  if (SSL_CTX_use_certificate(c, Leaf()) != 1) return Fail(sslError("use certificate"));
  SSL_CTX_clear_chain_certs(c);
  for (size_t i = 1; i < chain_.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, chain_[i].get()) != 1) return Fail(sslError("use certificate chain"));
  }
  if (SSL_CTX_use_PrivateKey(c, key_.get()) != 1) return Fail(sslError("use private key"));
  return {};
}

Result<TlsCertificate> ParseCert(std::string_view certificate, std::string_view privateKey) {
  if (certificate.empty() && privateKey.empty()) return newRandomTLSKeyPair();
  // Half a pair is a configuration mistake; answering it with a random identity would hide it.
  if (privateKey.empty()) return Fail("parse certificate failed: certificate given without private key");
  if (certificate.empty()) return Fail("parse certificate failed: private key given without certificate");

  auto pem = fromPem(certificate, privateKey);
  if (pem) return pem;
  auto files = fromFiles(certificate, privateKey);
  if (files) return files;
  return Fail(Errorf("parse certificate failed, maybe format error:%s, or path error: %s", pem.error(), files.error()));
}

}  // namespace core::common::net
