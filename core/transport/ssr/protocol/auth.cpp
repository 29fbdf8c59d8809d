/*
 * Wraps outgoing bytes in padded, checksummed chunks behind an authentication header and unwraps
 * what comes back, for auth_sha1_v4 and the two auth_aes128 variants. A per-proxy plugin holds the
 * settings and, for auth_aes128, the parsed user; perProxy::StreamConn asks it for an instance
 * with the next identity and the IV. The instance holds one stream's state: whether the header is
 * done and, for auth_aes128, a chunk counter per direction. Bytes must therefore pass through
 * Encode and Decode in stream order.
 */
#include "core/transport/ssr/protocol/auth.hpp"

#include <charconv>
#include <chrono>
#include <cstring>

#include "core/common/clock/clock.hpp"
#include <openssl/crypto.h>

#include "core/log/log.hpp"
#include "core/transport/ssr/tools/tools.hpp"

namespace core::transport::ssr::protocol {

using tools::RandIntn;

namespace {

// Largest data share of one chunk. Both Decode methods refuse frames over 8191 bytes; a full
// auth_sha1_v4 chunk gets no padding and takes 8100 + 9 = 8109.
constexpr size_t kMaxChunk = 8100;

uint32_t unixNow() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(common::clock::WallNow().time_since_epoch()).count());
}

class sha1v4Plugin final : public perProxy {
 public:
  explicit sha1v4Plugin(Base base) : base_(std::make_shared<const Base>(std::move(base))) {}

 protected:
  std::unique_ptr<Protocol> instance(const authData& a, Bytes iv) const override {
    return std::make_unique<authSHA1V4>(base_, a, std::move(iv));
  }
  bool framesPackets() const override { return false; }

 private:
  std::shared_ptr<const Base> base_;
};

// Padding shrinks as the data grows and stops above 1200 bytes. packAuth adds 12 for the time and
// the two ids, so 1190 data bytes count as 1202 there and get none.
size_t sha1v4RandomLength(size_t n) {
  if (n > 1200) return 0;
  return n > 400 ? RandIntn(255) : RandIntn(511);
}

}  // namespace

Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Result<ProtocolPtr> NewAuthSHA1V4(Base base) { return std::make_shared<sha1v4Plugin>(std::move(base)); }

// Frame: length (2, big-endian), low half of its CRC32 (2), random block, data, Adler-32 (4). The
// block's prefix takes one byte below 128 bytes of padding and three from there on, hence 9 or 11:
// 100 data bytes with 50 of padding make 159, sent as 00 9F.
void authSHA1V4::packData(Bytes& out, std::span<const uint8_t> d) {
  size_t r = sha1v4RandomLength(d.size());
  size_t total = d.size() + r + (r < 128 ? 9 : 11);
  size_t at = out.size();
  out.push_back(static_cast<uint8_t>(total >> 8));
  out.push_back(static_cast<uint8_t>(total));
  uint32_t crc = tools::CRC32({out.data() + at, 2});
  out.push_back(static_cast<uint8_t>(crc));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  putRandomBlock(out, r, true);
  out.insert(out.end(), d.begin(), d.end());
  uint8_t adler[4];
  tools::PutU32LE(adler, tools::Adler32({out.data() + at, out.size() - at}));
  out.insert(out.end(), adler, adler + 4);
}

// Around data and padding go the length (2), a CRC (4), the block prefix (1 or 3), time and ids
// (12) and a signature (10), which makes 29 or 31.
void authSHA1V4::packAuth(Bytes& out, std::span<const uint8_t> d) {
  size_t r = sha1v4RandomLength(d.size() + 12);
  size_t total = d.size() + r + (r < 128 ? 29 : 31);
  size_t at = out.size();
  out.push_back(static_cast<uint8_t>(total >> 8));
  out.push_back(static_cast<uint8_t>(total));
  Bytes crcIn(out.begin() + static_cast<ptrdiff_t>(at), out.end());
  crcIn.insert(crcIn.end(), {'a', 'u', 't', 'h', '_', 's', 'h', 'a', '1', '_', 'v', '4'});
  crcIn.insert(crcIn.end(), base_->Key.begin(), base_->Key.end());
  uint8_t word[4];
  tools::PutU32LE(word, tools::CRC32(crcIn));
  out.insert(out.end(), word, word + 4);
  putRandomBlock(out, r, true);
  tools::PutU32LE(word, unixNow());
  out.insert(out.end(), word, word + 4);
  out.insert(out.end(), auth_.clientID, auth_.clientID + 4);
  tools::PutU32LE(word, auth_.connectionID);
  out.insert(out.end(), word, word + 4);
  out.insert(out.end(), d.begin(), d.end());
  // Keyed with the IV and the proxy key, which ties the header to this connection's cipher stream.
  auto sig = tools::HmacSHA1(concat(iv_, base_->Key), {out.data() + at, out.size() - at});
  out.insert(out.end(), sig.begin(), sig.begin() + 10);
}

Status authSHA1V4::Encode(Bytes& out, std::span<const uint8_t> b) {
  if (!sentHeader_) {
    size_t n = getDataLength(b);
    packAuth(out, b.first(n));
    b = b.subspan(n);
    sentHeader_ = true;
  }
  while (!b.empty()) {
    size_t n = std::min(b.size(), kMaxChunk);
    packData(out, b.first(n));
    b = b.subspan(n);
  }
  return {};
}

// The length is tested against its CRC before the wait for the rest of the chunk, so a corrupted
// length fails at once instead of stalling the stream. A chunk that has not fully arrived is no
// error and stays in undecoded.
Status authSHA1V4::Decode(Bytes& decoded, Bytes& undecoded) {
  size_t pos = 0;
  Status result;
  while (undecoded.size() - pos >= 5) {
    const uint8_t* p = undecoded.data() + pos;
    if ((tools::CRC32({p, 2}) & 0xFFFF) != tools::U16LE(p + 2)) {
      result = Fail("auth_sha1_v4 decode data wrong crc32");
      break;
    }
    size_t L = size_t{p[0]} << 8 | p[1];
    if (L < 7 || L > 8191) {
      result = Fail("auth_sha1_v4 decode data wrong length");
      break;
    }
    if (undecoded.size() - pos < L) break;
    if (tools::Adler32({p, L - 4}) != tools::U32LE(p + L - 4)) {
      result = Fail("auth_sha1_v4 decode data wrong adler32");
      break;
    }
    auto start = randomBlockEnd({p + 4, L - 8}, true);
    if (!start) {
      result = Fail("auth_sha1_v4 decode data wrong length");
      break;
    }
    decoded.insert(decoded.end(), p + 4 + *start, p + L - 4);
    pos += L;
  }
  // After a bad chunk the next boundary is unknown, so the remaining input is dropped. Chunks
  // decoded earlier in this call stay in decoded.
  if (!result) {
    undecoded.clear();
    return result;
  }
  undecoded.erase(undecoded.begin(), undecoded.begin() + static_cast<ptrdiff_t>(pos));
  return {};
}

namespace {

class aes128Plugin final : public perProxy {
 public:
  // user_ is parsed from *base_, so base_ must stay declared before it. Parsing once here also
  // gives all connections of the proxy the same random user id.
  aes128Plugin(Base base, bool sha1)
      : base_(std::make_shared<const Base>(std::move(base))), sha1_(sha1), user_(parseUserData(*base_, sha1)) {}

 protected:
  std::unique_ptr<Protocol> instance(const authData& a, Bytes iv) const override {
    return std::make_unique<authAES128>(base_, a, user_, sha1_, std::move(iv));
  }
  bool framesPackets() const override { return true; }

 private:
  std::shared_ptr<const Base> base_;
  bool sha1_;
  std::shared_ptr<const userData> user_;
};

}  // namespace

net::PacketConnPtr perProxy::PacketConn(net::PacketConnPtr pc) const {
  if (!framesPackets()) return pc;
  return std::make_shared<protocol::PacketConn>(std::move(pc), std::shared_ptr<Protocol>(instance({}, {})));
}

net::ConnPtr perProxy::StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const {
  return std::make_shared<Conn>(std::move(c), instance(ids_->next(), Bytes(iv.begin(), iv.end())));
}

// The id must be digits that fit 32 bits: from_chars refuses a sign or an overflow, and the ptr
// check refuses trailing text as in "12a:pw". A wrong id is logged and then treated like a missing
// param.
std::shared_ptr<const userData> parseUserParam(const Base& base, std::string_view name,
                                               const std::function<Bytes(std::string_view)>& keyOf) {
  auto u = std::make_shared<userData>();
  size_t colon = base.Param.find(':');
  if (colon != std::string::npos) {
    std::string_view idText(base.Param.data(), colon);
    uint32_t id = 0;
    auto [ptr, ec] = std::from_chars(idText.begin(), idText.end(), id);
    if (ec != std::errc() || ptr != idText.end() || idText.empty()) {
      log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", name);
    } else {
      tools::PutU32LE(u->userID, id);
      u->userKey = keyOf(std::string_view(base.Param).substr(colon + 1));
    }
  }
  // An empty key is the mark for "no usable param". If keyOf itself returns nothing, the id parsed
  // above is replaced by a random one too.
  if (u->userKey.empty()) {
    u->userKey = base.Key;
    tools::RandBytes(u->userID);
  }
  return u;
}

std::shared_ptr<const userData> parseUserData(const Base& base, bool sha1) {
  return parseUserParam(base, sha1 ? "auth_aes128_sha1" : "auth_aes128_md5", [sha1](std::string_view text) {
    if (sha1) {
      auto d = tools::SHA1Sum(bytesOf(text));
      return Bytes(d.begin(), d.end());
    }
    auto d = tools::MD5Sum(bytesOf(text));
    return Bytes(d.begin(), d.end());
  });
}

Result<ProtocolPtr> NewAuthAES128(Base base, bool sha1) {
  return std::make_shared<aes128Plugin>(std::move(base), sha1);
}

Bytes authAES128::Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) const {
  if (sha1_) {
    auto d = tools::HmacSHA1(key, data);
    return Bytes(d.begin(), d.end());
  }
  auto d = tools::HmacMD5(key, data);
  return Bytes(d.begin(), d.end());
}

// The counter in the key ties a chunk to its place in the stream: one that is repeated, dropped or
// moved fails its digest.
Bytes authAES128::chunkKey(uint32_t c) const {
  Bytes k = user_->userKey;
  uint8_t n[4];
  tools::PutU32LE(n, c);
  k.insert(k.end(), n, n + 4);
  return k;
}

void authAES128::packData(Bytes& out, std::span<const uint8_t> d, size_t fullLength) {
  size_t r = 0;
  size_t n = d.size();
  // A large write, or a piece of exactly 1451 bytes, gets no padding. Smaller pieces are padded
  // towards a bound: 1000 data bytes draw with a limit of 450, so the frame ends at about 1460
  // bytes at most.
  if (fullLength >= static_cast<size_t>(32768 - base_->Overhead) || n == 1451) {
    r = 0;
  } else if (n < 1451) {
    r = RandIntn(static_cast<uint32_t>(1450 - n));
  } else if (n <= 2910) {
    r = RandIntn(static_cast<uint32_t>(2910 - n));
  } else {
    r = RandIntn(31);
  }
  auto key = chunkKey(packID_++);
  size_t total = n + r + (r < 128 ? 9 : 11);
  size_t at = out.size();
  out.resize(at + 2);
  tools::PutU16LE(out.data() + at, static_cast<uint16_t>(total));
  auto lenSig = Hmac(key, {out.data() + at, 2});
  out.insert(out.end(), lenSig.begin(), lenSig.begin() + 2);
  putRandomBlock(out, r, false);
  out.insert(out.end(), d.begin(), d.end());
  auto sig = Hmac(key, {out.data() + at, out.size() - at});
  out.insert(out.end(), sig.begin(), sig.begin() + 4);
}

// Layout: random byte (1), its digest (6), user id (4), encrypted block (16), digest of those 20
// (4), padding, data, digest of it all (4), so 35 bytes besides data and padding. The total and
// the padding length travel inside the encrypted block.
Status authAES128::packAuth(Bytes& out, std::span<const uint8_t> d) {
  size_t r = d.size() > 400 ? RandIntn(511) : RandIntn(1023);
  size_t total = d.size() + r + 35;
  size_t at = out.size();
  auto macKey = concat(iv_, base_->Key);
  uint8_t head = static_cast<uint8_t>(RandIntn(255));
  out.push_back(head);
  auto checkSig = Hmac(macKey, {&head, 1});
  out.insert(out.end(), checkSig.begin(), checkSig.begin() + 6);
  size_t uidAt = out.size();
  out.insert(out.end(), user_->userID, user_->userID + 4);
  const char* salt = sha1_ ? "auth_aes128_sha1" : "auth_aes128_md5";
  if (auto st =
          putEncryptedData(out, auth_, user_->userKey, salt, static_cast<uint16_t>(total), static_cast<uint16_t>(r));
      !st) {
    return st;
  }
  auto blockSig = Hmac(macKey, {out.data() + uidAt, 20});
  out.insert(out.end(), blockSig.begin(), blockSig.begin() + 4);
  size_t padAt = out.size();
  out.resize(padAt + r);
  tools::RandBytes({out.data() + padAt, r});
  out.insert(out.end(), d.begin(), d.end());
  auto sig = Hmac(user_->userKey, {out.data() + at, out.size() - at});
  out.insert(out.end(), sig.begin(), sig.begin() + 4);
  return {};
}

Status authAES128::Encode(Bytes& out, std::span<const uint8_t> b) {
  // Taken before the header takes its share, so that packData chooses the padding by the size of
  // the whole write.
  size_t full = b.size();
  if (!sentHeader_) {
    size_t n = getDataLength(b);
    if (n > 0) {
      if (auto st = packAuth(out, b.first(n)); !st) return st;
    }
    b = b.subspan(n);
    sentHeader_ = true;
  }
  while (!b.empty()) {
    size_t n = std::min(b.size(), kMaxChunk);
    packData(out, b.first(n), full);
    b = b.subspan(n);
  }
  return {};
}

Status authAES128::Decode(Bytes& decoded, Bytes& undecoded) {
  size_t pos = 0;
  Status result;
  while (undecoded.size() - pos > 4) {
    const uint8_t* p = undecoded.data() + pos;
    auto key = chunkKey(recvID_);
    auto lenSig = Hmac(key, {p, 2});
    // The length has its own two-byte digest, so a wrong key or a lost place in the stream shows
    // before the length is used to wait for more data.
    if (CRYPTO_memcmp(lenSig.data(), p + 2, 2) != 0) {
      result = Fail("auth_aes128 decode data wrong mac");
      break;
    }
    size_t L = tools::U16LE(p);
    if (L < 7 || L > 8191) {
      result = Fail("auth_aes128 decode data wrong length");
      break;
    }
    if (undecoded.size() - pos < L) break;
    auto sig = Hmac(key, {p, L - 4});
    if (CRYPTO_memcmp(sig.data(), p + L - 4, 4) != 0) {
      result = Fail("auth_aes128 decode data wrong checksum");
      break;
    }
    auto start = randomBlockEnd({p + 4, L - 8}, false);
    if (!start) {
      result = Fail("auth_aes128 decode data wrong length");
      break;
    }
    // Advanced only after all checks have passed, so a partial chunk is tried again under the same
    // counter.
    ++recvID_;
    decoded.insert(decoded.end(), p + 4 + *start, p + L - 4);
    pos += L;
  }
  if (!result) {
    undecoded.clear();
    return result;
  }
  undecoded.erase(undecoded.begin(), undecoded.begin() + static_cast<ptrdiff_t>(pos));
  return {};
}

Status authAES128::EncodePacket(Bytes& out, std::span<const uint8_t> b) {
  size_t at = out.size();
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), user_->userID, user_->userID + 4);
  auto sig = Hmac(user_->userKey, {out.data() + at, out.size() - at});
  out.insert(out.end(), sig.begin(), sig.begin() + 4);
  return {};
}

// Not the reverse of EncodePacket: the digest is checked with the proxy key instead of the user
// key, and four bytes are cut off, with no user id among them. The result points into b.
Result<std::span<const uint8_t>> authAES128::DecodePacket(std::span<const uint8_t> b) {
  if (b.size() < 4) return Fail("auth_aes128 decode data wrong length");
  auto sig = Hmac(base_->Key, b.first(b.size() - 4));
  if (CRYPTO_memcmp(sig.data(), b.data() + b.size() - 4, 4) != 0) return Fail("auth_aes128 decode data wrong checksum");
  return b.first(b.size() - 4);
}

}  // namespace core::transport::ssr::protocol
