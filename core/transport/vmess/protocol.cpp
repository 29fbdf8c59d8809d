/*
 * Builds and opens the headers that start a VMess connection, working on byte buffers without any
 * I/O. A request is encoded to a command with a checksum, then sealed either with AES-GCM under
 * keys from a nested-HMAC KDF or in the legacy form with HMAC-MD5 and AES-CFB. The receiver opens
 * the auth id first, then the sealed length, then the command, and passes that to DecodeCommand.
 * Response headers use keys derived from the request's body key and IV. Each open function must
 * use the same labels and inputs as its seal counterpart.
 */
#include "core/transport/vmess/protocol.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <zlib.h>

#include "core/common/crypto/cipher.hpp"
#include "core/common/crypto/evp.hpp"
#include "core/common/crypto/hash.hpp"
#include "core/common/uuid/uuid.hpp"
#include "core/transport/vmess/addr.hpp"

namespace core::transport::vmess {

namespace crypto = common::crypto;

// For tags and checksums that do not match; ErrHeader is for lengths and fields that cannot be
// parsed.
const Error ErrAuth = Error::Sentinel("vmess: authentication failed");
const Error ErrHeader = Error::Sentinel("vmess: malformed header");
const Error ErrResponseAuth = Error::Sentinel("vmess: unexpected response header");

namespace {

// Hashed after the id in CmdKey. Both ends must use the same text, as every key derived from the
// command key depends on it.
constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kKDFRoot = "VMess AEAD KDF";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void putBE(uint8_t* p, uint64_t v, int bytes) {
  // Fills from the last byte backwards and drops higher bytes that do not fit: 0x0102 in 4 bytes
  // gives 00 00 01 02.
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// One AES-128 block, encrypting or decrypting, without padding.
void aesBlock(const Key16& key, const uint8_t* in, uint8_t* out, bool encrypt) {
  Ctx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // Padding is off because the input is exactly one block; with it on, decryption would hold that
  // block back waiting for a final call.
  if (!c ||
      EVP_CipherInit_ex(c.get(), crypto::FetchedCipher(crypto::CipherName::AES128ECB), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 || EVP_CipherUpdate(c.get(), out, &len, in, 16) != 1) {
    std::abort();  // a valid key always works
  }
}

// AES-128-GCM with a 12-byte nonce and additional data, for the headers.
std::vector<uint8_t> gcmSeal(const Key16& key, std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
                             std::span<const uint8_t> aad) {
  // Ciphertext has the length of the plaintext, and the 16-byte tag follows it.
  std::vector<uint8_t> out(plain.size() + 16);
  Ctx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // Additional data must go in before the plaintext, and the null output pointer is what marks it
  // as such. The nonce length is not checked, so callers have to pass 12 bytes.
  if (!c ||
      EVP_EncryptInit_ex(c.get(), crypto::FetchedCipher(crypto::CipherName::AES128GCM), nullptr, key.data(),
                         nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plain.empty() &&
       EVP_EncryptUpdate(c.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(c.get(), out.data() + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) != 1) {
    std::abort();
  }
  return out;
}

Result<std::vector<uint8_t>> gcmOpen(const Key16& key, std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                     std::span<const uint8_t> aad) {
  // Anything shorter than the tag cannot be valid, and the subtraction below would wrap around.
  if (sealed.size() < 16) return Fail(ErrAuth);
  size_t n = sealed.size() - 16;
  std::vector<uint8_t> out(n);
  uint8_t tag[16];
  std::memcpy(tag, sealed.data() + n, 16);
  Ctx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The plaintext is written to out before the tag is verified, so out is returned only once the
  // final call has accepted the tag.
  if (!c ||
      EVP_DecryptInit_ex(c.get(), crypto::FetchedCipher(crypto::CipherName::AES128GCM), nullptr, key.data(),
                         nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (n > 0 && EVP_DecryptUpdate(c.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + len, &len) != 1) {
    return Fail(ErrAuth);
  }
  return out;
}

// HMAC over the hash of level `level`: level 0 is SHA-256, level i is HMAC keyed with keys[i-1]
// over level i-1. Each level has SHA-256's 64-byte block and 32-byte output.
std::array<uint8_t, 32> nestedHash(std::span<const std::span<const uint8_t>> keys, std::span<const uint8_t> msg) {
  // The recursion ends here at plain SHA-256. Each level calls the one below twice, so four short
  // keys cost 16 SHA-256 runs.
  if (keys.empty()) return crypto::SHA256(msg);
  auto inner = keys.first(keys.size() - 1);
  std::array<uint8_t, 64> k{};
  auto key = keys.back();
  // As in standard HMAC, a key longer than the block is hashed first, here with the level below; a
  // shorter one is filled up with zeros.
  if (key.size() > 64) {
    auto h = nestedHash(inner, key);
    std::copy(h.begin(), h.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  // One buffer serves both passes: a 16-byte message makes it 96 bytes, of which the inner pass
  // hashes 80 and the outer pass all 96.
  std::vector<uint8_t> buf(64 + std::max<size_t>(msg.size(), 32));
  for (size_t i = 0; i < 64; ++i) buf[i] = k[i] ^ 0x36;
  std::copy(msg.begin(), msg.end(), buf.begin() + 64);
  auto ih = nestedHash(inner, std::span<const uint8_t>(buf.data(), 64 + msg.size()));
  for (size_t i = 0; i < 64; ++i) buf[i] = k[i] ^ 0x5c;
  // The inner digest overwrites the message, which is no longer needed once ih is computed.
  std::copy(ih.begin(), ih.end(), buf.begin() + 64);
  return nestedHash(inner, std::span<const uint8_t>(buf.data(), 64 + 32));
}

// Needs at least 16 bytes in b; the length is not checked.
Key16 first16(std::span<const uint8_t> b) {
  Key16 k;
  std::copy_n(b.begin(), 16, k.begin());
  return k;
}

}  // namespace

Result<ID> ParseUserID(std::string_view text) {
  if (text.empty()) return Fail("vmess: empty user id");
  if (auto u = common::uuid::FromString(text)) return u->bytes;
  // Text that is not a UUID is accepted and mapped to a name-based one, so the same text gives the
  // same id on both ends.
  return common::uuid::NewV5(common::uuid::Nil, text).bytes;
}

Key16 CmdKey(const ID& id) { return crypto::MD5(id, Text(kCmdKeySalt)); }

// A chain in which each id is the hash of the one before, so a shorter list is the beginning of a
// longer one. The original id is not included, and n of 0 gives an empty list.
std::vector<ID> AlterIDs(const ID& id, size_t n) {
  std::vector<ID> out;
  out.reserve(n);
  ID cur = id;
  for (size_t i = 0; i < n; ++i) {
    cur = crypto::MD5(cur, Text(kAlterSalt));
    out.push_back(cur);
  }
  return out;
}

Result<SecurityChoice> ParseSecurity(std::string_view name) {
  if (name == "auto") {
#if defined(__x86_64__) || defined(__aarch64__) || defined(__s390x__)
    // The choice for auto is made when compiling, by target architecture, and not by probing the
    // machine at run time.
    return SecurityChoice{SecurityAES128GCM, false};
#else
    return SecurityChoice{SecurityChaCha20Poly1305, false};
#endif
  }
  if (name == "aes-128-gcm") return SecurityChoice{SecurityAES128GCM, false};
  if (name == "chacha20-poly1305") return SecurityChoice{SecurityChaCha20Poly1305, false};
  if (name == "aes-128-cfb") return SecurityChoice{SecurityAES128CFB, false};
  if (name == "none") return SecurityChoice{SecurityNone, false};
  // Shares its security value with none; only the flag tells the two apart.
  if (name == "zero") return SecurityChoice{SecurityNone, true};
  return Fail(Error("unknown security type: " + std::string(name)));
}

std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  std::vector<std::span<const uint8_t>> keys;
  keys.reserve(path.size() + 1);
  // The root label is first and therefore the innermost HMAC key, and each path element wraps
  // another level around it. The key argument is the message being hashed, not an HMAC key.
  keys.push_back(Text(kKDFRoot));
  keys.insert(keys.end(), path.begin(), path.end());
  return nestedHash(keys, key);
}

Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  return first16(KDF(key, path));
}

// Unsigned arithmetic wraps at 32 bits, as the hash requires. It detects damage but takes no key;
// secrecy and authentication come from the sealing around it.
uint32_t FNV1a(std::span<const uint8_t> b) {
  uint32_t h = 0x811C9DC5u;
  for (uint8_t c : b) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

uint32_t CRC32(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// Tells the full length of a command from its first bytes. 0 means more bytes are needed to
// decide, SIZE_MAX that no valid command starts this way. An IPv4 target with padding 5 gives 41 +
// 4 + 5 + 4 = 54.
size_t CommandLength(std::span<const uint8_t> f) {
  if (f.size() < 38) return 0;
  uint8_t padding = f[35] >> 4;
  // A mux command has no port or address, so padding and checksum follow the 38 fixed bytes
  // directly.
  if (f[37] == CommandMux) return 38 + padding + 4;
  if (f.size() < 41) return 0;
  size_t addr = 0;
  switch (f[40]) {
    case AddrTypeIPv4:
      addr = 4;
      break;
    case AddrTypeIPv6:
      addr = 16;
      break;
    case AddrTypeDomain:
      // The domain's length byte at offset 41 must have arrived before it can be read.
      if (f.size() < 42) return 0;
      if (f[41] == 0) return SIZE_MAX;
      // Counts the length byte itself: an 11-character name takes 12 bytes.
      addr = 1 + size_t{f[41]};
      break;
    default:
      return SIZE_MAX;
  }
  return 41 + addr + padding + 4;
}

Result<std::vector<uint8_t>> EncodeCommand(const RequestHeader& h) {
  // Sized for the largest case, with 15 bytes of padding as the most four bits can express, and
  // cut to the real length at the end.
  std::vector<uint8_t> b(38 + MaxPortAddrLen + 15 + 4);
  b[0] = h.Version;
  std::copy(h.BodyIV.begin(), h.BodyIV.end(), b.begin() + 1);
  std::copy(h.BodyKey.begin(), h.BodyKey.end(), b.begin() + 17);
  b[33] = h.ResponseAuth;
  b[34] = h.Options;
  // Padding length in the high half, security in the low half: padding 5 with security 3 gives
  // 0x53.
  b[35] = static_cast<uint8_t>((h.Padding & 0x0F) << 4 | (h.Security & 0x0F));
  b[36] = 0;
  b[37] = h.Command;
  size_t n = 38;
  if (h.Command != CommandMux) {
    size_t a = PutPortAddr(std::span(b).subspan(n), h.Target);
    if (a == 0) return Fail(Wrap(ErrHeader, "vmess: bad destination"));
    n += a;
  }
  if ((h.Padding & 0x0F) > 0) {
    if (!crypto::RandBytes(std::span(b).subspan(n, h.Padding & 0x0F))) return Fail("vmess: no random source");
    n += h.Padding & 0x0F;
  }
  // Covers everything before it, padding included, so it has to be computed last.
  putBE(b.data() + n, FNV1a(std::span(b).first(n)), 4);
  b.resize(n + 4);
  return b;
}

Result<RequestHeader> DecodeCommand(std::span<const uint8_t> b) {
  size_t n = CommandLength(b);
  // The input must be exactly one whole command. This also keeps the fixed offsets below in range,
  // since the shortest length accepted is 42.
  if (n == 0 || n == SIZE_MAX || n != b.size()) return Fail(ErrHeader);
  uint32_t want = uint32_t{b[n - 4]} << 24 | uint32_t{b[n - 3]} << 16 | uint32_t{b[n - 2]} << 8 | b[n - 1];
  // Checked before any field is used, so damaged input fails here and not with odd field values.
  if (FNV1a(b.first(n - 4)) != want) return Fail(ErrAuth);
  RequestHeader h;
  h.Version = b[0];
  std::copy_n(b.begin() + 1, 16, h.BodyIV.begin());
  std::copy_n(b.begin() + 17, 16, h.BodyKey.begin());
  h.ResponseAuth = b[33];
  h.Options = b[34];
  h.Padding = b[35] >> 4;
  h.Security = b[35] & 0x0F;
  h.Command = b[37];
  if (h.Command != CommandMux) {
    auto a = ParsePortAddr(b.subspan(38));
    if (!a) return Fail(ErrHeader);
    h.Target = a->first;
  }
  return h;
}

std::array<uint8_t, 16> SealAuthID(const Key16& cmdKey, int64_t unixTime, std::span<const uint8_t, 4> random) {
  // Fills exactly one AES block: 8 bytes of time, 4 random bytes, then a CRC of those 12.
  uint8_t plain[16];
  putBE(plain, static_cast<uint64_t>(unixTime), 8);
  std::copy(random.begin(), random.end(), plain + 8);
  putBE(plain + 12, CRC32(std::span<const uint8_t>(plain, 12)), 4);
  std::array<uint8_t, 16> out;
  aesBlock(KDF16(cmdKey, {Text("AES Auth ID Encryption")}), plain, out.data(), true);
  return out;
}

// The key depends only on the command key, so a caller can compute it once per user and test many
// auth ids with OpenAuthIDWithKey. The label must match the one in SealAuthID.
Key16 AuthIDKey(const Key16& cmdKey) { return KDF16(cmdKey, {Text("AES Auth ID Encryption")}); }

std::optional<int64_t> OpenAuthID(const Key16& cmdKey, std::span<const uint8_t, 16> eauid) {
  return OpenAuthIDWithKey(AuthIDKey(cmdKey), eauid);
}

std::optional<int64_t> OpenAuthIDWithKey(const Key16& authKey, std::span<const uint8_t, 16> eauid) {
  uint8_t plain[16];
  aesBlock(authKey, eauid.data(), plain, false);
  uint32_t crc = uint32_t{plain[12]} << 24 | uint32_t{plain[13]} << 16 | uint32_t{plain[14]} << 8 | plain[15];
  // A wrong key decrypts to noise, and the CRC catches that except by a chance of about 1 in 4
  // billion. The empty result means "not this key", not an error. Whether the time is acceptable
  // is left to the caller.
  if (CRC32(std::span<const uint8_t>(plain, 12)) != crc) return std::nullopt;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
  return static_cast<int64_t>(t);
}

Result<std::vector<uint8_t>> SealAEADRequest(const Key16& cmdKey, const RequestHeader& h, int64_t unixTime) {
  auto cmd = EncodeCommand(h);
  if (!cmd) return Fail(cmd.error());
  // The first 4 bytes go into the auth id, the other 8 are the nonce. The overload below draws
  // nothing itself, so its output is fixed by its arguments.
  uint8_t rnd[4 + 8];
  if (!crypto::RandBytes(rnd)) return Fail("vmess: no random source");
  return SealAEADRequest(cmdKey, *cmd, unixTime, std::span<const uint8_t, 4>(rnd, 4),
                         std::span<const uint8_t, 8>(rnd + 4, 8));
}

std::vector<uint8_t> SealAEADRequest(const Key16& cmdKey, std::span<const uint8_t> cmd, int64_t unixTime,
                                     std::span<const uint8_t, 4> random, std::span<const uint8_t, 8> nonce) {
  // Made first because the auth id enters every key and nonce below and is the additional data of
  // both seals, which ties the parts of one header together.
  auto eauid = SealAuthID(cmdKey, unixTime, random);
  uint8_t len[2] = {static_cast<uint8_t>(cmd.size() >> 8), static_cast<uint8_t>(cmd.size())};
  // Length and command are sealed separately, under keys kept apart by their labels, so the
  // receiver can learn how much to read before it has the command.
  auto lenKey = KDF16(cmdKey, {Text("VMess Header AEAD Key_Length"), eauid, nonce});
  auto lenNonce = KDF(cmdKey, {Text("VMess Header AEAD Nonce_Length"), eauid, nonce});
  auto sealedLen = gcmSeal(lenKey, std::span(lenNonce).first(12), len, eauid);
  auto hdrKey = KDF16(cmdKey, {Text("VMess Header AEAD Key"), eauid, nonce});
  auto hdrNonce = KDF(cmdKey, {Text("VMess Header AEAD Nonce"), eauid, nonce});
  auto sealedCmd = gcmSeal(hdrKey, std::span(hdrNonce).first(12), cmd, eauid);
  // Auth id 16, sealed length 2 + 16, nonce 8, then the command and its tag. A 54-byte command
  // gives 42 + 70 = 112 bytes.
  std::vector<uint8_t> out(16 + 18 + 8 + sealedCmd.size());
  std::memcpy(out.data(), eauid.data(), 16);
  std::memcpy(out.data() + 16, sealedLen.data(), 18);
  std::memcpy(out.data() + 34, nonce.data(), 8);
  std::memcpy(out.data() + 42, sealedCmd.data(), sealedCmd.size());
  return out;
}

Key16 LegacyCommandIV(int64_t unixTime) {
  uint8_t ts[32];
  // The same 8-byte time four times over, 32 bytes in all. The receiver has to use the same second
  // to get the same IV.
  for (int i = 0; i < 4; ++i) putBE(ts + 8 * i, static_cast<uint64_t>(unixTime), 8);
  return crypto::MD5(ts);
}

Result<std::vector<uint8_t>> SealLegacyRequest(const ID& authID, const Key16& cmdKey, const RequestHeader& h,
                                               int64_t unixTime) {
  auto cmd = EncodeCommand(h);
  if (!cmd) return Fail(cmd.error());
  uint8_t ts[8];
  putBE(ts, static_cast<uint64_t>(unixTime), 8);
  // Stands in front of the command in clear, so the receiver can match it against the ids and
  // times it accepts and so learn which IV to use.
  auto auth = crypto::HMACMD5(authID, ts);
  auto iv = LegacyCommandIV(unixTime);
  auto cfb = crypto::NewStream(crypto::StreamKind::AESCFB, cmdKey, iv, true);
  if (!cfb) return Fail(cfb.error());
  (*cfb)->XORKeyStream(cmd->data(), cmd->data(), cmd->size());
  std::vector<uint8_t> out(auth.begin(), auth.end());
  out.insert(out.end(), cmd->begin(), cmd->end());
  return out;
}

// Reverses the first seal of SealAEADRequest from its 18 bytes. The result is the length of the
// plain command, so the next read needs 16 more for the tag.
Result<uint16_t> OpenAEADLength(const Key16& cmdKey, std::span<const uint8_t, 16> eauid,
                                std::span<const uint8_t, 8> nonce, std::span<const uint8_t> sealed) {
  auto key = KDF16(cmdKey, {Text("VMess Header AEAD Key_Length"), eauid, nonce});
  auto iv = KDF(cmdKey, {Text("VMess Header AEAD Nonce_Length"), eauid, nonce});
  auto len = gcmOpen(key, std::span(iv).first(12), sealed, eauid);
  if (!len || len->size() != 2) return Fail(ErrAuth);
  return static_cast<uint16_t>((*len)[0] << 8 | (*len)[1]);
}

// The step after OpenAEADLength, with the same auth id and nonce. The plaintext is still an
// encoded command for DecodeCommand.
Result<std::vector<uint8_t>> OpenAEADCommand(const Key16& cmdKey, std::span<const uint8_t, 16> eauid,
                                             std::span<const uint8_t, 8> nonce, std::span<const uint8_t> sealed) {
  auto key = KDF16(cmdKey, {Text("VMess Header AEAD Key"), eauid, nonce});
  auto iv = KDF(cmdKey, {Text("VMess Header AEAD Nonce"), eauid, nonce});
  return gcmOpen(key, std::span(iv).first(12), sealed, eauid);
}

// Both ends compute these from the request, so no response key is ever sent. The flag must match
// the form of the request, or the two ends derive different keys.
std::pair<Key16, Key16> ResponseKeys(const Key16& reqKey, const Key16& reqIV, bool aead) {
  if (aead) return {first16(crypto::SHA256(reqKey)), first16(crypto::SHA256(reqIV))};
  return {crypto::MD5(reqKey), crypto::MD5(reqIV)};
}

// Gives the 18-byte sealed length followed by the sealed header: 4 header bytes make 18 + 20 = 38.
// Keys and nonces depend only on the two arguments, so one pair may seal just one header; a second
// would reuse a GCM nonce.
std::vector<uint8_t> SealAEADResponse(const Key16& respKey, const Key16& respIV, std::span<const uint8_t> header) {
  uint8_t len[2] = {static_cast<uint8_t>(header.size() >> 8), static_cast<uint8_t>(header.size())};
  auto lk = KDF16(respKey, {Text("AEAD Resp Header Len Key")});
  auto ln = KDF(respIV, {Text("AEAD Resp Header Len IV")});
  auto out = gcmSeal(lk, std::span(ln).first(12), len, {});
  auto hk = KDF16(respKey, {Text("AEAD Resp Header Key")});
  auto hn = KDF(respIV, {Text("AEAD Resp Header IV")});
  auto body = gcmSeal(hk, std::span(hn).first(12), header, {});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<uint16_t> OpenAEADResponseLength(const Key16& respKey, const Key16& respIV, std::span<const uint8_t> sealed) {
  auto lk = KDF16(respKey, {Text("AEAD Resp Header Len Key")});
  auto ln = KDF(respIV, {Text("AEAD Resp Header Len IV")});
  auto len = gcmOpen(lk, std::span(ln).first(12), sealed, {});
  // The general authentication error is replaced, so callers can tell a bad response from a bad
  // request. A sealed text that opens to something other than 2 bytes fails too.
  if (!len || len->size() != 2) return Fail(ErrResponseAuth);
  return static_cast<uint16_t>((*len)[0] << 8 | (*len)[1]);
}

// Expects the header and its tag, 16 bytes more than OpenAEADResponseLength returned.
Result<std::vector<uint8_t>> OpenAEADResponse(const Key16& respKey, const Key16& respIV,
                                              std::span<const uint8_t> sealed) {
  auto hk = KDF16(respKey, {Text("AEAD Resp Header Key")});
  auto hn = KDF(respIV, {Text("AEAD Resp Header IV")});
  auto h = gcmOpen(hk, std::span(hn).first(12), sealed, {});
  if (!h) return Fail(ErrResponseAuth);
  return h;
}

}  // namespace core::transport::vmess
