// The system's own table of Shadowsocks ciphers: a name and a password give a Cipher that wraps
// stream and packet connections.
//
//   auto c = PickCipher("aes-256-cfb", {}, password);     // Result<CipherPtr>
//   auto conn = (*c)->StreamConn(tcp);
//   auto key = Kdf(password, 16);                          // EVP_BytesToKey with MD5
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/transport/shadowsocks/shadowaead/shadowaead.hpp"
#include "core/transport/shadowsocks/shadowstream/shadowstream.hpp"

namespace core::transport::shadowsocks::core {

namespace net = common::net;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr c, std::vector<uint8_t> key) : Cipher_(std::move(c)), Key(std::move(key)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  size_t KeySize() const { return Cipher_->KeySize(); }
  size_t SaltSize() const { return Cipher_->SaltSize(); }

  shadowaead::CipherPtr Cipher_;
  std::vector<uint8_t> Key;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, std::vector<uint8_t> key) : Cipher_(std::move(c)), Key(std::move(key)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  size_t IVSize() const { return Cipher_->IVSize(); }

  shadowstream::CipherPtr Cipher_;
  std::vector<uint8_t> Key;
};

// The pass-through cipher.
class Dummy final : public Cipher {
 public:
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// The name is upper-cased and its aliases resolved ("AES-128-GCM" is AEAD_AES_128_GCM);
// "DUMMY" is the pass-through cipher. An empty key is derived from password with Kdf. Fails
// with "cipher not supported" or the family's "key size error: need N bytes".
Result<CipherPtr> PickCipher(std::string_view name, std::vector<uint8_t> key, std::string_view password);

// OpenSSL's EVP_BytesToKey with MD5, one round, no salt: MD5(p), MD5(D1 || p), ... cut to keyLen.
std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen);

// "cipher not supported".
extern const Error ErrCipherNotSupported;

}  // namespace core::transport::shadowsocks::core
