/*
 * Makes self-signed certificates with the openssl command line tool, reads them back in the forms
 * tests compare, and runs openssl s_server as a peer process. A certificate here is just two
 * paths, so each request for PEM, DER or fingerprint reads the file again and needs its directory
 * to still exist. For a server the port is chosen first, then the peer is started, and the
 * constructor blocks until the port accepts or the wait gives up.
 */
#include "testing/tls_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/common/net/addr.hpp"

namespace testing_support {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string Certificate::Pem() const { return slurp(CertFile); }

// Parses the PEM text into an X509 object and encodes that again; a file that is missing or does
// not parse gives an empty vector.
std::vector<uint8_t> Certificate::Der() const {
  std::string pem = Pem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  std::vector<uint8_t> out;
  if (!x) return out;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

std::string Certificate::Fingerprint() const {
  auto der = Der();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  // Room for two digits and the terminator; the bytes 0x0a 0xff come out as "0A:FF".
  char pair[4];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", digest[i]);
    if (i) out += ':';
    out += pair;
  }
  return out;
}

std::optional<Certificate> MakeCertificate(const TempDir& dir, const std::string& name) {
  if (!RequireProgram("openssl", "openssl")) return std::nullopt;
  Certificate c{dir.Join(name + ".crt"), dir.Join(name + ".key")};
  // An address literal goes in as an IP name, anything else as a DNS name.
  const char* kind = core::common::net::ParseIP(name) ? "IP:" : "DNS:";
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=" + name +
      " -addext subjectAltName=" + kind + name + " -keyout " + c.KeyFile + " -out " + c.CertFile + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return c;
}

TlsServer::TlsServer(const Certificate& cert, const std::string& root, const std::string& chainFile) {
  if (!RequireProgram("openssl", "openssl")) return;
  port_ = FreePort();
  // -WWW serves files relative to the working directory, hence the cd. exec replaces the shell, so
  // the pid that Peer signals is that of openssl itself.
  std::string cmd = "cd '" + root +
                    "' && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port_) + " -cert '" +
                    cert.CertFile + "' -key '" + cert.KeyFile + "'";
  if (!chainFile.empty()) cmd += " -cert_chain '" + chainFile + "'";
  peer_ = std::make_unique<Peer>(std::vector<std::string>{"sh", "-c", cmd});
  ready_ = WaitForPort(port_);
}

}  // namespace testing_support
