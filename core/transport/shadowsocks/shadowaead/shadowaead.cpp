/*
 * Turns a pre-shared key and a salt into an AEAD, and uses it to frame streams and datagrams. The
 * factories check the key length and build the cipher that Conn, Pack and Unpack share. Conn sets
 * up its writer on the first Write and its reader on the first Read, from separate salts, so
 * either direction may start first. With a filter set, written salts are recorded before they
 * leave, while a read salt is looked up after a successful read. Pack and Unpack derive a new AEAD
 * per datagram and keep no state between calls.
 */
#include "core/transport/shadowsocks/shadowaead/shadowaead.hpp"

#include <cstring>

#include <openssl/crypto.h>

#include "core/common/net/framereader.hpp"
#include "core/common/crypto/hash.hpp"
#include "core/common/format/format.hpp"
#include "core/common/pool/pool.hpp"

namespace core::transport::shadowsocks::shadowaead {

const Error ErrShortPacket = Error::Sentinel("short packet");
const Error ErrShortBuffer = Error::Sentinel("short buffer");

namespace {

class metaCipher final : public Cipher {
 public:
  metaCipher(std::span<const uint8_t> psk, crypto::AEADKind kind) : psk_(psk.begin(), psk.end()), kind_(kind) {}
  Result<crypto::AEADPtr> Decrypter(std::span<const uint8_t> salt) const override { return make(salt); }
  Result<crypto::AEADPtr> Encrypter(std::span<const uint8_t> salt) const override { return make(salt); }
  size_t KeySize() const override { return psk_.size(); }
  // As long as the key, but at least 16 bytes. The keys the factories accept give salts of 16, 24
  // or 32 bytes, which fit Conn's 32-byte saltIn_.
  size_t SaltSize() const override { return std::max<size_t>(psk_.size(), 16); }

 private:
  Result<crypto::AEADPtr> make(std::span<const uint8_t> salt) const {
    // Room for the longest key accepted; a 16-byte key uses the first 16 bytes. A longer psk_
    // would overrun it, so the factories' length checks are a precondition here.
    uint8_t subkey[32];
    Subkey(psk_, salt, std::span(subkey).first(psk_.size()));
    auto a = crypto::NewAEAD(kind_, std::span(subkey).first(psk_.size()));
    // A plain memset just before the return could be optimised away; this call is not.
    OPENSSL_cleanse(subkey, sizeof subkey);
    return a;
  }
  std::vector<uint8_t> psk_;
  crypto::AEADKind kind_;
};

}  // namespace

Error KeySizeError(size_t n) { return Errorf("key size error: need %d bytes", n); }

void Subkey(std::span<const uint8_t> psk, std::span<const uint8_t> salt, std::span<uint8_t> out) {
  crypto::HKDFSHA1(psk, salt, "ss-subkey", out);
}

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) {
  if (psk.size() != 16 && psk.size() != 24 && psk.size() != 32) return Fail(crypto::aesKeySizeError(psk.size()));
  return std::make_shared<metaCipher>(psk, crypto::AEADKind::AESGCM);
}
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return std::make_shared<metaCipher>(psk, crypto::AEADKind::ChaCha20Poly1305);
}
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return std::make_shared<metaCipher>(psk, crypto::AEADKind::XChaCha20Poly1305);
}

std::shared_ptr<Conn> NewConn(net::ConnPtr c, CipherPtr cipher) {
  return std::make_shared<Conn>(std::move(c), std::move(cipher));
}

Task<Status> Conn::initWriter(std::span<uint8_t> saltOut) {
  if (auto st = crypto::RandBytes(saltOut); !st) co_return st;
  if (filter_) filter_->Add(saltOut);
  auto aead = cipher_->Encrypter(saltOut);
  if (!aead) co_return Fail(aead.error());
  // Reached only on success: after a failed setup w_ stays empty, and the next Write starts again
  // with a new salt.
  w_.emplace(std::move(*aead));
  co_return Status{};
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  // Several chunks are sealed into one pooled buffer and go out in one write.
  auto out = common::pool::Get(common::pool::kMaxSize);
  size_t used = 0;
  if (!w_) {
    size_t saltSize = cipher_->SaltSize();
    // The salt is drawn straight into the front of the output buffer, so it leaves in the same
    // write as the first chunk, which is sealed behind it.
    auto st = co_await initWriter(out.Bytes().first(saltSize));
    if (!st) co_return Fail(st.error());
    used = saltSize;
  }
  if (buf.empty()) {
    used += w_->SealChunk(out.data() + used, {});
    auto n = co_await conn_->Write(out.Bytes().first(used));
    if (!n) co_return Fail(n.error());
    co_return 0;
  }
  co_return co_await WriteChunks(conn_, *w_, buf, out, used);
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  const size_t saltSize = cipher_->SaltSize();
  if (!r_) {
    // Kept across reads: a deadline inside the salt leaves its first bytes counted.
    auto salt = std::span(saltIn_).first(saltSize);
    auto st = co_await net::ReadFullKept(*conn_, salt, saltHave_);
    if (!st) co_return Fail(st.error());
    auto aead = cipher_->Decrypter(salt);
    if (!aead) co_return Fail(aead.error());
    r_.emplace(std::move(*aead), kMaxPayload, common::pool::kMaxSize);
    r_->SetCoalesce(!chunkPerRead_);
    // Without a filter the salt counts as checked, so Read does not touch the null filter_.
    saltChecked_ = !filter_;
  }
  auto n = co_await r_->Read(*conn_, buf);
  if (n && !saltChecked_) {
    // Only a salt whose chunk opened is looked up and kept: a prober cannot fill the filter.
    saltChecked_ = true;
    if (!filter_->CheckAndAdd(std::span(saltIn_).first(saltSize))) co_return Fail("repeat salt detected");
  }
  co_return n;
}

Result<size_t> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& cipher) {
  size_t saltSize = cipher.SaltSize();
  // Salt, ciphertext and tag must all fit: with a 16-byte salt and a 16-byte tag, one plaintext
  // byte needs 33 bytes of dst.
  if (dst.size() < saltSize + plaintext.size() + crypto::kTagSize) return Fail(ErrShortBuffer);
  if (auto st = crypto::RandBytes(dst.first(saltSize)); !st) return Fail(st.error());
  auto aead = cipher.Encrypter(dst.first(saltSize));
  if (!aead) return Fail(aead.error());
  // A constant nonce works here because the random salt gives each packet its own subkey.
  static constexpr uint8_t zeroNonce[32] = {};
  // plaintext may already lie right behind the salt (in place).
  (*aead)->Seal(dst.data() + saltSize, zeroNonce, plaintext);
  return saltSize + plaintext.size() + crypto::kTagSize;
}

Result<size_t> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& cipher) {
  size_t saltSize = cipher.SaltSize();
  // Must come before the subtraction below, which would wrap around for a shorter packet. A packet
  // of exactly salt plus tag passes and yields n = 0.
  if (pkt.size() < saltSize + crypto::kTagSize) return Fail(ErrShortPacket);
  size_t n = pkt.size() - saltSize - crypto::kTagSize;
  if (dst.size() < n) return Fail(ErrShortBuffer);
  auto aead = cipher.Decrypter(pkt.first(saltSize));
  if (!aead) return Fail(aead.error());
  static constexpr uint8_t zeroNonce[32] = {};
  if (!(*aead)->Open(dst.data(), zeroNonce, pkt.subspan(saltSize))) {
    return Fail("cipher: message authentication failed");
  }
  return n;
}

std::shared_ptr<PacketConn> NewPacketConn(net::PacketConnPtr pc, CipherPtr cipher) {
  return std::make_shared<PacketConn>(std::move(pc), std::move(cipher));
}

}  // namespace core::transport::shadowsocks::shadowaead
