/*
 * Encrypts streams and datagrams by XORing them with a keystream derived from a shared key and a
 * random IV that travels unencrypted in front of the data. A cipher object holds only the key and
 * its parameters; the running state lives in the stream objects it creates. A connection builds
 * one such stream per direction, on the first write or read, and keeps it, so bytes must pass
 * through it in exactly the order they have on the wire. Packets are independent of each other:
 * each one carries its own IV and gets a new stream.
 */
#include "core/transport/shadowsocks/shadowstream/shadowstream.hpp"

#include <cstring>

#include <openssl/crypto.h>

#include "core/common/net/framereader.hpp"
#include "core/common/crypto/hash.hpp"
#include "core/common/format/format.hpp"
#include "core/common/pool/pool.hpp"
#include "core/transport/shadowsocks/shadowaead/shadowaead.hpp"

namespace core::transport::shadowsocks::shadowstream {
namespace {

using crypto::StreamKind;

// One table entry: the key, the keystream kind and the IV size. RC4-MD5 keys RC4 with
// MD5(key || IV) per direction.
class keyCipher final : public Cipher {
 public:
  keyCipher(std::span<const uint8_t> key, StreamKind kind, size_t ivSize, bool md5Key = false)
      : key_(key.begin(), key.end()), kind_(kind), ivSize_(ivSize), md5Key_(md5Key) {}
  // Freeing the vector would leave the key bytes in memory, and a plain memset here could be
  // optimised away.
  ~keyCipher() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  Result<crypto::StreamPtr> Decrypter(std::span<const uint8_t> iv) const override { return make(iv, false); }
  Result<crypto::StreamPtr> Encrypter(std::span<const uint8_t> iv) const override { return make(iv, true); }
  size_t IVSize() const override { return ivSize_; }

 private:
  // The direction matters for CFB, where the keystream depends on the preceding ciphertext: the
  // encrypter feeds back its output, the decrypter its input. CTR and the ChaCha kinds XOR the
  // same way both ways.
  Result<crypto::StreamPtr> make(std::span<const uint8_t> iv, bool encrypt) const {
    if (md5Key_) {
      auto k = crypto::MD5(key_, iv);
      // RC4 takes no IV of its own, so the IV has its effect through the hashed key and the IV
      // argument stays empty.
      auto s = crypto::NewStream(StreamKind::RC4, k, {}, encrypt);
      OPENSSL_cleanse(k.data(), k.size());
      return s;
    }
    return crypto::NewStream(kind_, key_, iv, encrypt);
  }
  std::vector<uint8_t> key_;
  StreamKind kind_;
  size_t ivSize_;
  bool md5Key_;
};

Result<CipherPtr> aes(std::span<const uint8_t> key, StreamKind kind) {
  // Key lengths of 16, 24 and 32 bytes select AES-128, AES-192 and AES-256. The IV is 16 bytes for
  // all three because it follows the AES block size, not the key size.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return Fail(crypto::aesKeySizeError(key.size()));
  return std::make_shared<keyCipher>(key, kind, 16);
}

}  // namespace

Error KeySizeError(size_t n) { return Errorf("key size error: need %d bytes", n); }

Result<CipherPtr> AESCTR(std::span<const uint8_t> key) { return aes(key, StreamKind::AESCTR); }
Result<CipherPtr> AESCFB(std::span<const uint8_t> key) { return aes(key, StreamKind::AESCFB); }
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return std::make_shared<keyCipher>(key, StreamKind::ChaCha20IETF, 12);
}
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return std::make_shared<keyCipher>(key, StreamKind::XChaCha20, 24);
}
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key) {
  // No length check is needed for the cipher's sake: MD5 turns a key of any length into the 16
  // bytes that RC4 is keyed with.
  return std::make_shared<keyCipher>(key, StreamKind::RC4, 16, true);
}
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key) {
  // The table fixes the size; a wrong one is a programming fault reported at the first use.
  return std::make_shared<keyCipher>(key, StreamKind::ChaCha20, 8);
}

std::shared_ptr<Conn> NewConn(net::ConnPtr c, CipherPtr cipher) {
  return std::make_shared<Conn>(std::move(c), std::move(cipher));
}

// Draws the IV once and returns the same bytes on later calls, so a caller may ask for it before
// the first Write and still see what Write sends. The span points into this Conn and must not
// outlive it. The flag is set only after the random source succeeds, so a failure is retried on
// the next call.
Result<std::span<const uint8_t>> Conn::ObtainWriteIV() {
  size_t n = cipher_->IVSize();
  if (!haveWriteIV_) {
    if (auto st = crypto::RandBytes(std::span(writeIV_).first(n)); !st) return Fail(st.error());
    haveWriteIV_ = true;
  }
  return std::span<const uint8_t>(writeIV_).first(n);
}

Task<Result<std::span<const uint8_t>>> Conn::ObtainReadIV() {
  size_t n = cipher_->IVSize();
  if (!haveReadIV_) {
    // Kept across reads: a deadline inside the IV leaves its first bytes counted.
    auto st = co_await net::ReadFullKept(*conn_, std::span(readIV_).first(n), readIVHave_);
    if (!st) co_return Fail(st.error());
    // Set only once all n bytes are in. If a 16-byte IV is interrupted after 5 bytes, readIVHave_
    // stays at 5, this flag stays false, and the next call reads the remaining 11.
    haveReadIV_ = true;
  }
  co_return std::span<const uint8_t>(readIV_).first(n);
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  // The IV goes out as a separate write ahead of any ciphertext. A first call with an empty buffer
  // therefore still sends the IV and returns 0.
  if (!enc_) {
    auto iv = ObtainWriteIV();
    if (!iv) co_return Fail(iv.error());
    auto w = co_await conn_->Write(*iv);
    if (!w) co_return Fail(w.error());
    auto s = cipher_->Encrypter(*iv);
    if (!s) co_return Fail(s.error());
    enc_ = std::move(*s);
  }
  size_t done = 0;
  while (done < buf.size()) {
    // The caller's buffer is const, so ciphertext is built in wbuf_ and long input is cut to its
    // size. With a 1000-byte wbuf_, for example, 2500 bytes would go out as 1000, 1000 and 500,
    // all from one continuous keystream.
    size_t piece = std::min(buf.size() - done, wbuf_.size());
    enc_->XORKeyStream(wbuf_.data(), buf.data() + done, piece);
    auto w = co_await conn_->Write(std::span(wbuf_).first(piece));
    if (!w) co_return Fail(w.error());
    done += piece;
  }
  co_return done;
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (!dec_) {
    auto iv = co_await ObtainReadIV();
    if (!iv) co_return Fail(iv.error());
    auto s = cipher_->Decrypter(*iv);
    if (!s) co_return Fail(s.error());
    dec_ = std::move(*s);
  }
  // The inner read may return fewer bytes than buf can hold. Decrypting exactly that many, in
  // place, keeps the keystream position equal to the number of ciphertext bytes received; running
  // over the whole buffer would garble every later read.
  auto n = co_await conn_->Read(buf);
  if (!n) co_return Fail(n.error());
  dec_->XORKeyStream(buf.data(), buf.data(), *n);
  co_return *n;
}

Result<size_t> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& cipher) {
  size_t ivSize = cipher.IVSize();
  // The output is IV plus ciphertext of the plaintext's length: with a 16-byte IV, 100 bytes of
  // plaintext need 116 in dst.
  if (dst.size() < plaintext.size() + ivSize) return Fail(shadowaead::ErrShortBuffer);
  // The IV is written straight into dst before the plaintext is read, so plaintext must not
  // overlap the first ivSize bytes.
  if (auto st = crypto::RandBytes(dst.first(ivSize)); !st) return Fail(st.error());
  auto s = cipher.Encrypter(dst.first(ivSize));
  if (!s) return Fail(s.error());
  // memmove semantics: plaintext may already sit right behind the IV.
  (*s)->XORKeyStream(dst.data() + ivSize, plaintext.data(), plaintext.size());
  return ivSize + plaintext.size();
}

Result<size_t> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& cipher) {
  size_t ivSize = cipher.IVSize();
  if (pkt.size() < ivSize) return Fail(shadowaead::ErrShortPacket);
  // The check above must come first, since this unsigned subtraction would wrap to a huge value on
  // a shorter packet. A packet of just an IV gives n = 0 and succeeds with an empty payload.
  size_t n = pkt.size() - ivSize;
  if (dst.size() < n) return Fail(shadowaead::ErrShortBuffer);
  auto s = cipher.Decrypter(pkt.first(ivSize));
  if (!s) return Fail(s.error());
  (*s)->XORKeyStream(dst.data(), pkt.data() + ivSize, n);
  return n;
}

std::shared_ptr<PacketConn> NewPacketConn(net::PacketConnPtr pc, CipherPtr cipher) {
  return std::make_shared<PacketConn>(std::move(pc), std::move(cipher));
}

}  // namespace core::transport::shadowsocks::shadowstream
