/*
 * Turns a textual certificate fingerprint into a 32-byte pin and builds client settings that
 * accept a server by that pin alone. Both public config functions go through pin, which parses the
 * text with convertFingerprint and installs the closure from verifyFingerprint. That closure runs
 * later, during the handshake, on the certificates the server sent.
 */
#include "core/component/tls/config.hpp"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/common/format/format.hpp"

namespace core::component::tls {

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "encoding/hex: invalid byte: U+0020 ' '": the byte as a code point, shown when printable.
Error invalidByte(unsigned char c) {
  // Above ASCII, 0xa0 (no-break space) and 0xad (soft hyphen) have no visible shape, so only their
  // code point is shown.
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  std::string shown;
  if (printable) {
    if (c < 0x80) {
      shown = Sprintf(" '%c'", static_cast<char>(c));
    } else {
      // Codes from 0x80 to 0xff take two bytes in UTF-8: 0xe9 becomes 0xc3 0xa9.
      const char utf8[] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f)), 0};
      shown = Sprintf(" '%s'", utf8);
    }
  }
  return Error(Sprintf("encoding/hex: invalid byte: U+%04X%s", static_cast<unsigned>(c), shown));
}

Result<std::vector<uint8_t>> decodeHex(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  // j points at the second digit of a pair: for "4A", a = 4 and b = 10 give 0x4a.
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    int a = hexValue(static_cast<unsigned char>(s[j - 1]));
    if (a < 0) return Fail(invalidByte(static_cast<unsigned char>(s[j - 1])));
    int b = hexValue(static_cast<unsigned char>(s[j]));
    if (b < 0) return Fail(invalidByte(static_cast<unsigned char>(s[j])));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  // With "abc" the loop ends at j = 3, leaving s[2] unpaired. A bad character there is reported
  // ahead of the odd length.
  if (s.size() % 2 == 1) {
    if (hexValue(static_cast<unsigned char>(s[j - 1])) < 0)
      return Fail(invalidByte(static_cast<unsigned char>(s[j - 1])));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Result<ConfigPtr> pin(ConfigPtr cfg, std::string_view fingerprint) {
  // Parsing comes before cfg is created or touched, so a failure cannot leave it half pinned.
  auto p = convertFingerprint(fingerprint);
  if (!p) return Fail(p.error());
  if (!cfg) cfg = std::make_shared<Config>();
  cfg->RootCAs = trustCertPool();
  cfg->VerifyPeerCertificate = verifyFingerprint(*p);
  cfg->InsecureSkipVerify = true;
  return cfg;
}

}  // namespace

Result<Pin> convertFingerprint(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != ':') s.push_back(c);
  }
  // Only the ends are trimmed; a blank between digits reaches decodeHex and fails as an invalid
  // byte.
  std::string_view t = s;
  while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  auto bytes = decodeHex(t);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() != Pin{}.size()) return Fail("fingerprint string length error,need sha256 fingerprint");
  Pin out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The closure holds its own copy of the pin, so it may outlive the caller's.
PeerVerifier verifyFingerprint(Pin pin) {
  return [pin](std::span<const std::vector<uint8_t>> rawCerts) -> Status {
    static const Error mismatch("certificate fingerprints do not match");
    if (rawCerts.empty()) return Fail(mismatch);
    const auto& leaf = rawCerts.front();
    if (leaf.size() > static_cast<size_t>(LONG_MAX)) return Fail(mismatch);
    // d2i_X509 advances the pointer it is given, hence the copy. The parse only proves that the
    // bytes are a certificate; the digest is taken over them as received.
    const unsigned char* p = leaf.data();
    X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(leaf.size()));
    if (!parsed) return Fail(mismatch);
    X509_free(parsed);
    Pin digest{};
    unsigned int n = 0;
    if (EVP_Digest(leaf.data(), leaf.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1 || n != digest.size()) {
      return Fail(mismatch);
    }
    if (CRYPTO_memcmp(digest.data(), pin.data(), pin.size()) != 0) return Fail(mismatch);
    return {};
  };
}

Result<ConfigPtr> GetSpecifiedFingerprintTLSConfig(ConfigPtr cfg, std::string_view fingerprint) {
  return pin(std::move(cfg), fingerprint);
}

Result<ConfigPtr> GetSpecifiedFingerprintXTLSConfig(ConfigPtr cfg, std::string_view fingerprint) {
  return pin(std::move(cfg), fingerprint);
}

}  // namespace core::component::tls
