/*
 * Turns a cipher name and a key or password into an object that wraps connections. The name is
 * upper-cased, mapped through the aliases and looked up first in the AEAD table, then in the
 * stream table; the entry found gives the key length and the factory. A missing key is derived
 * from the password. The finished cipher passes connections on to the shadowaead or shadowstream
 * wrappers.
 */
#include "core/transport/shadowsocks/core/cipher.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include "core/common/crypto/hash.hpp"

namespace core::transport::shadowsocks::core {

const Error ErrCipherNotSupported = Error::Sentinel("cipher not supported");

namespace {

template <class C>
struct entry {
  size_t keySize;
  std::function<Result<C>(std::span<const uint8_t>)> make;
};

// Filled once at start-up, read only afterwards.
const std::map<std::string, entry<shadowaead::CipherPtr>, std::less<>>& aeadList() {
  // Built on the first call, and the language guards that initialization against concurrent
  // callers. The AES entries share one factory, so keySize alone tells them apart.
  static const std::map<std::string, entry<shadowaead::CipherPtr>, std::less<>> list = {
      {"AEAD_AES_128_GCM", {16, shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, shadowaead::AESGCM}},
      {"AEAD_CHACHA20_POLY1305", {32, shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, shadowaead::XChacha20Poly1305}},
  };
  return list;
}

const std::map<std::string, entry<shadowstream::CipherPtr>, std::less<>>& streamList() {
  static const std::map<std::string, entry<shadowstream::CipherPtr>, std::less<>> list = {
      {"RC4-MD5", {16, shadowstream::RC4MD5}},      {"AES-128-CTR", {16, shadowstream::AESCTR}},
      {"AES-192-CTR", {24, shadowstream::AESCTR}},  {"AES-256-CTR", {32, shadowstream::AESCTR}},
      {"AES-128-CFB", {16, shadowstream::AESCFB}},  {"AES-192-CFB", {24, shadowstream::AESCFB}},
      {"AES-256-CFB", {32, shadowstream::AESCFB}},  {"CHACHA20-IETF", {32, shadowstream::Chacha20IETF}},
      {"XCHACHA20", {32, shadowstream::Xchacha20}}, {"CHACHA20", {32, shadowstream::ChaCha20}},
  };
  return list;
}

// The table's keys are upper case, so the name must be upper-cased before the call. A name without
// an alias comes back unchanged, which lets full AEAD names and stream names through.
std::string alias(std::string name) {
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
  };
  if (auto it = aliases.find(name); it != aliases.end()) return it->second;
  return name;
}

}  // namespace

net::PacketConnPtr AeadCipher::PacketConn(net::PacketConnPtr pc) const {
  return shadowaead::NewPacketConn(std::move(pc), Cipher_);
}
net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const { return shadowaead::NewConn(std::move(c), Cipher_); }
net::PacketConnPtr StreamCipher::PacketConn(net::PacketConnPtr pc) const {
  return shadowstream::NewPacketConn(std::move(pc), Cipher_);
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const { return shadowstream::NewConn(std::move(c), Cipher_); }

Result<CipherPtr> PickCipher(std::string_view name, std::vector<uint8_t> key, std::string_view password) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Returns before the key is looked at, so key and password have no effect here.
  if (upper == "DUMMY") return std::make_shared<Dummy>();
  upper = alias(std::move(upper));

  if (auto it = aeadList().find(upper); it != aeadList().end()) {
    if (key.empty()) key = Kdf(password, it->second.keySize);
    // A derived key already has this length, so only a key given by the caller can fail: 16 bytes
    // for AEAD_AES_256_GCM are refused because 32 are needed.
    if (key.size() != it->second.keySize) return Fail(shadowaead::KeySizeError(it->second.keySize));
    auto c = it->second.make(key);
    if (!c) return Fail(c.error());
    // The key is moved only now, after make has read it.
    return std::make_shared<AeadCipher>(std::move(*c), std::move(key));
  }
  if (auto it = streamList().find(upper); it != streamList().end()) {
    if (key.empty()) key = Kdf(password, it->second.keySize);
    if (key.size() != it->second.keySize) return Fail(shadowstream::KeySizeError(it->second.keySize));
    auto c = it->second.make(key);
    if (!c) return Fail(c.error());
    return std::make_shared<StreamCipher>(std::move(*c), std::move(key));
  }
  return Fail(ErrCipherNotSupported);
}

std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen) {
  std::vector<uint8_t> out;
  std::array<uint8_t, 16> prev{};
  auto p = common::crypto::Bytes(password);
  while (out.size() < keyLen) {
    // An empty out marks the first round, which hashes the password alone; prev is still all zeros
    // then and must stay out of the hash. For keyLen 24, two rounds give 32 bytes, cut to 24
    // below; for keyLen 0 no round runs.
    prev = out.empty() ? common::crypto::MD5(p) : common::crypto::MD5(prev, p);
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(keyLen);
  return out;
}

}  // namespace core::transport::shadowsocks::core
