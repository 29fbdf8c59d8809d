// The Shadowsocks AEAD format: a random salt in front of each direction, a subkey from
// HKDF-SHA1(key, salt, "ss-subkey"), then length-prefixed sealed chunks; one self-contained
// sealed datagram per packet.
//
//   auto c = AESGCM(key);                              // Result<CipherPtr>
//   auto conn = NewConn(tcp, *c);                      // the salt goes out with the first write
//   auto pc = NewPacketConn(udp, *c);
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <cstring>
#include <vector>

#include "core/common/crypto/cipher.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/shadowsocks/shadowaead/chunk.hpp"
#include "core/transport/shadowsocks/shadowaead/saltfilter.hpp"

namespace core::transport::shadowsocks::shadowaead {

class Cipher {
 public:
  virtual ~Cipher() = default;
  // The AEAD for reading a direction that started with salt.
  virtual Result<crypto::AEADPtr> Decrypter(std::span<const uint8_t> salt) const = 0;
  // The AEAD for writing a direction that starts with salt.
  virtual Result<crypto::AEADPtr> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// "key size error: need N bytes".
Error KeySizeError(size_t n);

// AES-GCM (16, 24 or 32 key bytes), ChaCha20-Poly1305 and XChaCha20-Poly1305 (32).
Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk);

// The subkey of a direction: HKDF-SHA1(psk, salt, "ss-subkey"), psk.size() bytes.
void Subkey(std::span<const uint8_t> psk, std::span<const uint8_t> salt, std::span<uint8_t> out);

// The work buffer of one chunk: 2 + tag + 16383 + tag.
inline constexpr size_t kChunkBuffer = 17408;

// A stream in the AEAD format. Reads and writes are independent (one of each at a time).
class Conn : public net::ConnWrapper {
 public:
  Conn(net::ConnPtr c, CipherPtr cipher) : ConnWrapperOf(std::move(c)), cipher_(std::move(cipher)) {}
  // Non-empty data goes out in chunks of at most 16383 bytes; an empty write sends one sealed
  // zero length, which the peer's reader answers with "zero chunk".
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  const CipherPtr& GetCipher() const { return cipher_; }
  // On: each Read delivers the data of one chunk at most, for protocols whose chunks are
  // messages (Snell's UDP packets).
  void SetChunkPerRead(bool on) {
    chunkPerRead_ = on;
    if (r_) r_->SetCoalesce(!on);
  }
  // A server's replay defence, set before the first Read and Write: the salt read must not be
  // in f once its first chunk opened ("repeat salt detected" otherwise), and it goes in then;
  // the salt written goes in too, so that the server's own stream sent back is refused.
  void SetSaltFilter(std::shared_ptr<SaltFilter> f) { filter_ = std::move(f); }

 private:
  Task<Status> initWriter(std::span<uint8_t> saltOut);
  CipherPtr cipher_;
  std::shared_ptr<SaltFilter> filter_;
  std::array<uint8_t, 32> saltIn_{};  // until the first chunk checked it against filter_
  size_t saltHave_ = 0;               // bytes of saltIn_ that came so far
  bool saltChecked_ = true;
  bool chunkPerRead_ = false;
  std::optional<chunkWriter> w_;
  std::optional<chunkReader> r_;
};
std::shared_ptr<Conn> NewConn(net::ConnPtr c, CipherPtr cipher);

// salt + seal(plaintext) with a zero nonce into dst; the packet's length. "short buffer" when
// dst is too small.
Result<size_t> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& cipher);
// The plaintext of pkt opened into dst: "short packet", "short buffer" or the open failure.
Result<size_t> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& cipher);

// Datagrams sealed one by one with a cipher C of either framing: Pack and Unpack are the
// framing's, Prefix its salt or IV length. Replies are opened in place in the caller's buffer.
template <class C, auto Pack, auto Unpack, auto Prefix>
class framedPacketConn final : public net::PacketConnWrapper {
 public:
  framedPacketConn(net::PacketConnPtr pc, std::shared_ptr<const C> cipher)
      : PacketConnWrapper(std::move(pc)), cipher_(std::move(cipher)) {}
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    size_t prefix = Prefix(*cipher_);
    auto n = Unpack(buf.subspan(std::min(prefix, r->first)), buf.first(r->first), *cipher_);
    if (!n) co_return Fail(n.error());
    std::memmove(buf.data(), buf.data() + prefix, *n);
    co_return std::pair{*n, r->second};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override {
    auto out = common::pool::Get(common::pool::kMaxSize);
    auto n = Pack(out.Bytes(), buf, *cipher_);
    if (!n) co_return Fail(n.error());
    auto w = co_await pc_->WriteTo(out.Bytes().first(*n), to);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }

 private:
  std::shared_ptr<const C> cipher_;
};

inline size_t saltSize(const Cipher& c) { return c.SaltSize(); }
using PacketConn = framedPacketConn<Cipher, Pack, Unpack, saltSize>;
std::shared_ptr<PacketConn> NewPacketConn(net::PacketConnPtr pc, CipherPtr cipher);

// "short packet" and "short buffer".
extern const Error ErrShortPacket;
extern const Error ErrShortBuffer;

}  // namespace core::transport::shadowsocks::shadowaead
