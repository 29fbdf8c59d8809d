/*
 * Derives QUIC packet keys and applies packet protection with OpenSSL. A traffic secret is
 * expanded into an AEAD key, an IV and a header key, which a PacketKey holds. Protect seals the
 * payload first and then masks the header with a sample of the ciphertext; Unprotect goes the
 * other way round, since the packet number needed to open the payload is itself masked. Both work
 * in place on the caller's buffer. Packet numbers travel shortened: PacketNumberLen picks the
 * length and DecodePacketNumber restores the full value. Using a PacketKey changes its cipher
 * contexts, so concurrent calls on one object need outside locking.
 */
#include "core/transport/quic/wire/protection.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>

#include "core/common/format/format.hpp"

namespace core::transport::quic::wire {

namespace errors = common::errors;

namespace {

// The salt of version 1's Initial secrets.
constexpr uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

const char* digestName(Suite s) { return s == Suite::AES256GCM ? "SHA384" : "SHA256"; }
size_t keyLen(Suite s) { return s == Suite::AES128GCM ? 16 : 32; }

const EVP_CIPHER* aead(Suite s) {
  switch (s) {
    case Suite::AES128GCM:
      return EVP_aes_128_gcm();
    case Suite::AES256GCM:
      return EVP_aes_256_gcm();
    case Suite::ChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

const EVP_CIPHER* headerCipher(Suite s) {
  switch (s) {
    case Suite::AES128GCM:
      return EVP_aes_128_ecb();
    case Suite::AES256GCM:
      return EVP_aes_256_ecb();
    case Suite::ChaCha20Poly1305:
      return EVP_chacha20();
  }
  return nullptr;
}

Error cryptoError(const char* what) { return Error(Sprintf("quic packet protection: %s failed", what)); }

// One HKDF step (extract or expand) through OpenSSL's KDF.
Status hkdf(Suite s, int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt,
            std::span<const uint8_t> info, std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail(cryptoError("HKDF fetch"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the KDF, so this one can go at once and no later return
  // has to free it.
  EVP_KDF_free(kdf);
  if (!kctx) return Fail(cryptoError("HKDF context"));
  OSSL_PARAM params[6];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName(s)), 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  if (!salt.empty()) {
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  }
  params[i] = OSSL_PARAM_construct_end();
  const int rv = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (rv <= 0) return Fail(cryptoError("HKDF"));
  return {};
}

struct cipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipherPtr = std::unique_ptr<EVP_CIPHER_CTX, cipherFree>;

}  // namespace

size_t SecretLen(Suite s) { return s == Suite::AES256GCM ? 48 : 32; }

Status ExpandLabel(Suite s, std::span<const uint8_t> secret, std::string_view label, std::span<uint8_t> out) {
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  std::array<uint8_t, 2 + 1 + 6 + 255 + 1> info{};
  // 249 plus the 6 bytes of the prefix is 255, the largest length one byte can hold; the output
  // length has two bytes.
  if (label.size() > 249 || out.size() > 0xffff) return Fail(cryptoError("label"));
  size_t n = 0;
  // For label "quic key" and 16 bytes of output, info becomes 00 10, 0e, the 14 characters "tls13
  // quic key" and a closing 00, 18 bytes in all.
  info[n++] = static_cast<uint8_t>(out.size() >> 8);
  info[n++] = static_cast<uint8_t>(out.size());
  info[n++] = static_cast<uint8_t>(6 + label.size());
  std::memcpy(&info[n], "tls13 ", 6);
  n += 6;
  std::memcpy(&info[n], label.data(), label.size());
  n += label.size();
  info[n++] = 0;
  return hkdf(s, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, std::span<const uint8_t>(info.data(), n), out);
}

Result<InitialSecrets> DeriveInitialSecrets(std::span<const uint8_t> dcid) {
  std::array<uint8_t, 32> initial{};
  static const uint8_t kEmpty = 0;
  // An empty id is legal for a client's retry of a Retry-less server; HKDF takes no empty key.
  auto ikm = dcid.empty() ? std::span<const uint8_t>(&kEmpty, 0) : dcid;
  // Initial packets are protected before any suite is negotiated, so AES-128-GCM with SHA-256 is
  // fixed here. Both ends know the id and reach the same two secrets.
  if (auto st = hkdf(Suite::AES128GCM, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, kInitialSaltV1, {}, initial); !st) {
    return Fail(st.error());
  }
  InitialSecrets out;
  if (auto st = ExpandLabel(Suite::AES128GCM, initial, "client in", out.Client); !st) return Fail(st.error());
  if (auto st = ExpandLabel(Suite::AES128GCM, initial, "server in", out.Server); !st) return Fail(st.error());
  return out;
}

struct PacketKey::Ctx {
  cipherPtr seal, open, hp;
};

// Defaulted here, where Ctx is complete, because destroying or moving ctx_ needs its full
// definition. A moved-from key has no ctx_ left and cannot seal or open.
PacketKey::PacketKey() = default;
PacketKey::~PacketKey() = default;
PacketKey::PacketKey(PacketKey&&) noexcept = default;
PacketKey& PacketKey::operator=(PacketKey&&) noexcept = default;

Result<PacketKey> PacketKey::Make(Suite s, std::span<const uint8_t> secret) {
  std::vector<uint8_t> hp(keyLen(s));
  if (auto st = ExpandLabel(s, secret, "quic hp", hp); !st) return Fail(st.error());
  return fromParts(s, secret, hp);
}

Result<PacketKey> PacketKey::Next() const {
  std::vector<uint8_t> next(secret_.size());
  if (auto st = ExpandLabel(suite_, secret_, "quic ku", next); !st) return Fail(st.error());
  // The header key is carried over unchanged: a receiver must unmask the header before it can read
  // the bit that tells which key generation applies.
  return fromParts(suite_, next, hp_);
}

Result<PacketKey> PacketKey::fromParts(Suite s, std::span<const uint8_t> secret, std::span<const uint8_t> hp) {
  if (secret.size() != SecretLen(s)) return Fail(cryptoError("secret length"));
  PacketKey k;
  k.suite_ = s;
  k.secret_.assign(secret.begin(), secret.end());
  k.key_.resize(keyLen(s));
  k.iv_.resize(12);
  k.hp_.assign(hp.begin(), hp.end());
  if (auto st = ExpandLabel(s, secret, "quic key", k.key_); !st) return Fail(st.error());
  if (auto st = ExpandLabel(s, secret, "quic iv", k.iv_); !st) return Fail(st.error());
  // The AEAD contexts come on first use: a key only ever seals or only ever opens.
  k.ctx_ = std::make_unique<Ctx>();
  k.ctx_->hp.reset(EVP_CIPHER_CTX_new());
  if (!k.ctx_->hp) return Fail(cryptoError("cipher context"));
  // ChaCha20's mask takes the sample as its IV per packet; AES-ECB encrypts the sample.
  if (EVP_EncryptInit_ex(k.ctx_->hp.get(), headerCipher(s), nullptr, k.hp_.data(), nullptr) != 1) {
    return Fail(cryptoError("header key"));
  }
  if (s != Suite::ChaCha20Poly1305) EVP_CIPHER_CTX_set_padding(k.ctx_->hp.get(), 0);
  return k;
}

void PacketKey::nonce(uint64_t pn, uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // The number is XORed big-endian into the last 8 of 12 bytes: 0x0102 changes byte 10 by 0x01 and
  // byte 11 by 0x02. A number used twice under one key would repeat the nonce and break the AEAD,
  // so callers must not reuse one.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

Result<std::array<uint8_t, 5>> PacketKey::Mask(std::span<const uint8_t, kSampleLen> sample) {
  std::array<uint8_t, 5> mask{};
  EVP_CIPHER_CTX* c = ctx_->hp.get();
  int len = 0;
  if (suite_ == Suite::ChaCha20Poly1305) {
    // The sample is the block counter (4 bytes, little-endian) and the nonce, as OpenSSL's
    // 16-byte ChaCha20 IV is laid out; the mask is the key stream over five zero bytes.
    static const uint8_t zeros[5] = {};
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, sample.data()) != 1 ||
        EVP_EncryptUpdate(c, mask.data(), &len, zeros, 5) != 1) {
      return Fail(cryptoError("header mask"));
    }
    return mask;
  }
  uint8_t block[32];
  if (EVP_EncryptUpdate(c, block, &len, sample.data(), kSampleLen) != 1 || len != kSampleLen) {
    return Fail(cryptoError("header mask"));
  }
  std::memcpy(mask.data(), block, 5);
  return mask;
}

Status PacketKey::Seal(uint64_t pn, std::span<const uint8_t> header, std::span<const uint8_t> in,
                       std::span<uint8_t> out) {
  if (out.size() < in.size() + kTagLen) return Fail(cryptoError("seal room"));
  if (!ctx_->seal) {
    cipherPtr c(EVP_CIPHER_CTX_new());
    if (!c || EVP_EncryptInit_ex(c.get(), aead(suite_), nullptr, key_.data(), nullptr) != 1) {
      return Fail(cryptoError("AEAD key"));
    }
    ctx_->seal = std::move(c);
  }
  uint8_t iv[12];
  nonce(pn, iv);
  EVP_CIPHER_CTX* c = ctx_->seal.get();
  int len = 0;
  // The order matters: nonce, then the header as associated data (null output), then the payload,
  // then the tag, which exists only after the final call.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, header.data(), static_cast<int>(header.size())) != 1 ||
      EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + in.size()) != 1) {
    return Fail(cryptoError("seal"));
  }
  return {};
}

Status PacketKey::Open(uint64_t pn, std::span<const uint8_t> header, std::span<const uint8_t> in,
                       std::span<uint8_t> out) {
  if (in.size() < kTagLen || out.size() < in.size() - kTagLen) return Fail(cryptoError("open length"));
  const size_t n = in.size() - kTagLen;
  if (!ctx_->open) {
    cipherPtr c(EVP_CIPHER_CTX_new());
    if (!c || EVP_DecryptInit_ex(c.get(), aead(suite_), nullptr, key_.data(), nullptr) != 1) {
      return Fail(cryptoError("AEAD key"));
    }
    ctx_->open = std::move(c);
  }
  uint8_t iv[12];
  nonce(pn, iv);
  EVP_CIPHER_CTX* c = ctx_->open.get();
  int len = 0;
  // Plaintext reaches out before the final call compares the tag, so after a failure its contents
  // are unauthenticated and must not be used.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &len, header.data(), static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, const_cast<uint8_t*>(in.data() + n)) != 1 ||
      EVP_DecryptFinal_ex(c, out.data() + len, &len) != 1) {
    return Fail(cryptoError("open"));
  }
  return {};
}

Result<size_t> PacketKey::Protect(std::span<uint8_t> pkt, size_t pnOffset, size_t pnLen, size_t payloadLen,
                                  uint64_t pn) {
  const size_t hdr = pnOffset + pnLen;
  const size_t total = hdr + payloadLen + kTagLen;
  // The sample starts 4 bytes past the start of the packet number and must end inside the packet.
  // With a 16-byte sample and tag this needs 4 bytes of number and payload together, so a 1-byte
  // number needs 3 of payload; the caller has to pad a shorter one.
  if (pnLen < 1 || pnLen > 4 || pkt.size() < total || payloadLen + pnLen < 4 + kSampleLen - kTagLen) {
    return Fail(cryptoError("protect layout"));
  }
  auto header = pkt.subspan(0, hdr);
  auto body = pkt.subspan(hdr, payloadLen);
  // The header is authenticated unmasked, so sealing comes before the XORs below; the sample also
  // exists only once the payload is encrypted. The packet number bytes must already be in pkt.
  if (auto st = Seal(pn, header, body, pkt.subspan(hdr, payloadLen + kTagLen)); !st) return Fail(st.error());
  auto mask = Mask(std::span<const uint8_t, kSampleLen>(pkt.data() + pnOffset + 4, kSampleLen));
  if (!mask) return Fail(mask.error());
  // A long header has its low 4 bits masked, a short one its low 5. The top bit stays readable, so
  // the receiver can make the same choice.
  pkt[0] ^= (*mask)[0] & ((pkt[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pnLen; ++i) pkt[pnOffset + i] ^= (*mask)[1 + i];
  return total;
}

Result<Opened> PacketKey::Unprotect(std::span<uint8_t> pkt, size_t pnOffset, int64_t largest) {
  // The number's length is still masked, so the sample is taken as if it had the full 4 bytes.
  if (pkt.size() < pnOffset + 4 + kSampleLen) return Fail(cryptoError("short packet"));
  auto mask = Mask(std::span<const uint8_t, kSampleLen>(pkt.data() + pnOffset + 4, kSampleLen));
  if (!mask) return Fail(mask.error());
  Opened o;
  o.FirstByte = pkt[0] ^ ((*mask)[0] & ((pkt[0] & 0x80) ? 0x0f : 0x1f));
  const size_t pnLen = (o.FirstByte & 0x03) + 1;
  std::array<uint8_t, 4> pnBytes{};
  uint64_t truncated = 0;
  for (size_t i = 0; i < pnLen; ++i) {
    pnBytes[i] = pkt[pnOffset + i] ^ (*mask)[1 + i];
    truncated = (truncated << 8) | pnBytes[i];
  }
  o.HeaderLen = pnOffset + pnLen;
  if (pkt.size() < o.HeaderLen + kTagLen) return Fail(cryptoError("short packet"));
  o.PacketNumber = DecodePacketNumber(largest, truncated, pnLen);
  // Open authenticates the unmasked header, so it is written back first. A failure there leaves
  // the header unmasked, and another Unprotect over the same bytes would garble it.
  pkt[0] = o.FirstByte;
  std::memcpy(&pkt[pnOffset], pnBytes.data(), pnLen);
  // The payload is taken to run to the end of pkt, so a datagram of several packets has to be
  // split beforehand.
  auto body = pkt.subspan(o.HeaderLen);
  if (auto st = Open(o.PacketNumber, pkt.subspan(0, o.HeaderLen), body, body); !st) return Fail(st.error());
  o.PayloadLen = body.size() - kTagLen;
  return o;
}

Result<std::array<uint8_t, kTagLen>> RetryIntegrityTag(std::span<const uint8_t> originalDCID,
                                                       std::span<const uint8_t> retryWithoutTag) {
  static const uint8_t kKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
  static const uint8_t kNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
  if (originalDCID.size() > 20) return Fail(cryptoError("retry id"));
  cipherPtr c(EVP_CIPHER_CTX_new());
  std::array<uint8_t, kTagLen> tag{};
  const uint8_t len = static_cast<uint8_t>(originalDCID.size());
  int n = 0;
  // Nothing is encrypted: the id's length, the id and the Retry packet go in as associated data,
  // and the tag alone is the result. Including the id binds the Retry to the client's first
  // packet.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, kKey, kNonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, &len, 1) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, originalDCID.data(), static_cast<int>(originalDCID.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, retryWithoutTag.data(), static_cast<int>(retryWithoutTag.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), tag.data(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, tag.data()) != 1) {
    return Fail(cryptoError("retry tag"));
  }
  return tag;
}

uint64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t pnLen) {
  const uint64_t expected = static_cast<uint64_t>(largest + 1);
  const uint64_t win = uint64_t{1} << (pnLen * 8);
  const uint64_t hwin = win / 2;
  const uint64_t mask = win - 1;
  // Takes the high bits from the expected number, then moves by one window if that lands too far
  // from it. After 1000 with one byte 0x02, 770 is too far below 1001 and becomes 1026. After 1023
  // with 0xfe, 1278 is too far above 1024 and becomes 1022.
  const uint64_t candidate = (expected & ~mask) | truncated;
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

size_t PacketNumberLen(uint64_t pn, int64_t largestAcked) {
  // Twice the distance to the largest acknowledged, so that the peer decodes it unambiguously.
  const uint64_t unacked = largestAcked < 0 ? pn + 1 : pn - static_cast<uint64_t>(largestAcked);
  // pn 1000 with 873 acknowledged gives 254 and one byte; with 872 it gives 256 and two bytes. A
  // pn below largestAcked would wrap the subtraction, so callers must pass a newer one.
  const uint64_t range = 2 * unacked;
  if (range < (uint64_t{1} << 8)) return 1;
  if (range < (uint64_t{1} << 16)) return 2;
  if (range < (uint64_t{1} << 24)) return 3;
  return 4;
}

}  // namespace core::transport::quic::wire
