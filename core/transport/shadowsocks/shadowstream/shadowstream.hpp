// The Shadowsocks stream-cipher format: a random IV in front of each direction, then the bytes
// XORed with the cipher's keystream; one IV per datagram. No integrity check: a wrong key gives
// garbage, never an error.
//
//   auto c = AESCFB(key);                       // Result<CipherPtr>
//   auto conn = NewConn(tcp, *c);
//   auto iv = conn->ObtainWriteIV();            // fixed before the first write
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "core/common/crypto/cipher.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/shadowsocks/shadowaead/shadowaead.hpp"

namespace core::transport::shadowsocks::shadowstream {

namespace net = common::net;
namespace crypto = common::crypto;
using common::task::Task;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<crypto::StreamPtr> Decrypter(std::span<const uint8_t> iv) const = 0;
  virtual Result<crypto::StreamPtr> Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// "key size error: need N bytes".
Error KeySizeError(size_t n);

Result<CipherPtr> AESCTR(std::span<const uint8_t> key);
Result<CipherPtr> AESCFB(std::span<const uint8_t> key);
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key);
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key);
// RC4 keyed with MD5(key || IV).
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key);
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key);

inline constexpr size_t kWorkBuffer = 2048;

class Conn : public net::ConnWrapper {
 public:
  Conn(net::ConnPtr c, CipherPtr cipher) : ConnWrapperOf(std::move(c)), cipher_(std::move(cipher)) {}
  // Sends the IV once, then the data XORed, in pieces of at most 2048 bytes.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // The IV of the outgoing direction: drawn on the first call and kept.
  Result<std::span<const uint8_t>> ObtainWriteIV();
  // The IV of the incoming direction: read from the stream on the first call and kept.
  Task<Result<std::span<const uint8_t>>> ObtainReadIV();
  const CipherPtr& GetCipher() const { return cipher_; }

 private:
  CipherPtr cipher_;
  std::array<uint8_t, 32> writeIV_{}, readIV_{};
  bool haveWriteIV_ = false, haveReadIV_ = false;
  size_t readIVHave_ = 0;  // bytes of the read IV that came so far
  crypto::StreamPtr enc_, dec_;
  std::array<uint8_t, kWorkBuffer> wbuf_;
};
std::shared_ptr<Conn> NewConn(net::ConnPtr c, CipherPtr cipher);

Result<size_t> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& cipher);
Result<size_t> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& cipher);

inline size_t ivSize(const Cipher& c) { return c.IVSize(); }
using PacketConn = shadowaead::framedPacketConn<Cipher, Pack, Unpack, ivSize>;
std::shared_ptr<PacketConn> NewPacketConn(net::PacketConnPtr pc, CipherPtr cipher);

}  // namespace core::transport::shadowsocks::shadowstream
