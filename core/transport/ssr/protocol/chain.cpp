/*
 * Runs auth_chain_a and auth_chain_b, where a chunk's length mask, padding and payload position
 * all derive from the hash of the chunk before it. The client's first Encode sends the header and
 * starts from its hashes the RC4 streams and two hash chains, lastOut_ for sending and lastIn_ for
 * receiving; Serving sets up the mirrored state. Both ends must then handle the same chunks in the
 * same order, since a lost one upsets what follows. Datagrams use none of this state and carry
 * their own seed.
 */
#include "core/transport/ssr/protocol/chain.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <openssl/crypto.h>

#include "core/common/base64/base64.hpp"
#include "core/common/crypto/hash.hpp"
#include "core/log/log.hpp"
#include "core/transport/shadowsocks/core/cipher.hpp"

namespace core::transport::ssr::protocol {

namespace crypto = common::crypto;

namespace {

// Chunks above 1440 bytes get no padding, so a full one stays at 2800, under the 4096 at which
// Decode refuses data plus padding.
constexpr size_t kMaxChunk = 2800;
constexpr uint64_t kPosModulus = 8589934609ULL;

authChain::Hash hmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return tools::HmacMD5(key, data);
}

uint16_t tail(const authChain::Hash& h) { return tools::U16LE(h.data() + 14); }

std::string b64(std::span<const uint8_t> b) {
  return common::base64::Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                common::base64::StdEncoding);
}

Bytes chunkKey(const Bytes& userKey, uint32_t c) {
  Bytes k = userKey;
  uint8_t n[4];
  tools::PutU32LE(n, c);
  k.insert(k.end(), n, n + 4);
  return k;
}

class chainPlugin final : public perProxy {
 public:
  chainPlugin(Base base, bool chainB)
      : base_(std::make_shared<const Base>(std::move(base))),
        chainB_(chainB),
        user_(parseChainUserData(*base_, chainB ? "auth_chain_b" : "auth_chain_a")) {}

 protected:
  std::unique_ptr<Protocol> instance(const authData& a, Bytes iv) const override {
    return std::make_unique<authChain>(base_, a, user_, chainB_, std::move(iv));
  }
  bool framesPackets() const override { return true; }

 private:
  std::shared_ptr<const Base> base_;
  bool chainB_;
  std::shared_ptr<const userData> user_;
};

}  // namespace

Result<ProtocolPtr> NewAuthChain(Base base, bool chainB) {
  return std::make_shared<chainPlugin>(std::move(base), chainB);
}

// With nothing after the colon, as in "5:", the key is empty, so parseUserParam falls back to the
// proxy key and replaces id 5 with a random one.
std::shared_ptr<const userData> parseChainUserData(const Base& base, std::string_view salt) {
  // The text after the colon is the key as written.
  return parseUserParam(base, salt, [](std::string_view text) { return Bytes(text.begin(), text.end()); });
}

authChain::authChain(std::shared_ptr<const Base> base, authData a, std::shared_ptr<const userData> user, bool chainB,
                     Bytes iv)
    : base_(std::move(base)), auth_(a), user_(std::move(user)), chainB_(chainB), iv_(std::move(iv)) {
  if (chainB_) initDataSize();
}

// clientHash has to be the hash of the client's random head and serverHash that of its user block,
// the values the client starts lastOut_ and lastIn_ with; here they are swapped. RC4 is keyed from
// the first on both ends.
std::unique_ptr<authChain> authChain::Serving(std::shared_ptr<const Base> base, std::shared_ptr<const userData> user,
                                              bool chainB, Hash clientHash, Hash serverHash) {
  auto p = std::make_unique<authChain>(std::move(base), authData{}, std::move(user), chainB, Bytes{});
  p->serving_ = true;
  p->sentHeader_ = true;
  p->lastIn_ = clientHash;
  p->lastOut_ = serverHash;
  (void)p->startRC4(rc4Key(p->user_->userKey, clientHash));
  return p;
}

Bytes authChain::rc4Key(const Bytes& userKey, std::span<const uint8_t> hash) {
  return shadowsocks::core::Kdf(b64(userKey) + b64(hash), 16);
}

Status authChain::startRC4(std::span<const uint8_t> key) {
  auto e = crypto::NewStream(crypto::StreamKind::RC4, key, {}, true);
  auto d = crypto::NewStream(crypto::StreamKind::RC4, key, {}, false);
  if (!e || !d) return Fail("ssr: rc4 setup failed");
  encrypter_ = std::move(*e);
  decrypter_ = std::move(*d);
  return {};
}

// Builds the size tables of auth_chain_b from the proxy key alone, so both ends get the same ones.
// They share one generator, so list1_ (4 to 11 entries) must be filled before list2_ (8 to 23).
// Sorting is needed for the lower_bound search in randDataLength.
void authChain::initDataSize() {
  tools::XorShift128Plus r;
  r.InitFromBin(base_->Key);
  auto fill = [&](std::vector<uint16_t>& list, uint64_t mod, uint64_t plus) {
    size_t n = static_cast<size_t>(r.Next() % mod + plus);
    for (size_t i = 0; i < n; ++i) list.push_back(static_cast<uint16_t>(r.Next() % 2340 % 2040 % 1440));
    std::sort(list.begin(), list.end());
  };
  fill(list1_, 8, 4);
  fill(list2_, 16, 8);
}

// The padding length is not sent; both ends compute it from the previous hash and the data length.
// The generator is left where the payload position is drawn next, so one Next() more or less here
// would break the stream.
size_t authChain::randDataLength(size_t d, Hash& prev, tools::XorShift128Plus& rng) const {
  auto freeDraw = [&]() -> size_t {
    if (d > 1300) return rng.Next() % 31;
    if (d > 900) return rng.Next() % 127;
    if (d > 400) return rng.Next() % 521;
    return rng.Next() % 1021;
  };
  if (!chainB_) {
    if (d > 1440) return 0;
    rng.InitFromBinAndLength(prev, d);
    return freeDraw();
  }
  if (d >= 1440) return 0;
  rng.InitFromBinAndLength(prev, d);
  size_t need = d + static_cast<size_t>(base_->Overhead);
  size_t p = static_cast<size_t>(std::lower_bound(list1_.begin(), list1_.end(), need) - list1_.begin());
  // Padding lifts the size to a table entry at or above need. With list1_ {100, 400, 700, 1200}
  // and need 320, p is 1: a draw of 2 picks 1200, so 880 bytes of padding, while a draw of 3 runs
  // past the end and moves on to list2_.
  size_t f = p + rng.Next() % list1_.size();
  if (f < list1_.size()) return list1_[f] - need;
  p = static_cast<size_t>(std::lower_bound(list2_.begin(), list2_.end(), need) - list2_.begin());
  f = p + rng.Next() % list2_.size();
  if (f < list2_.size()) return list2_[f] - need;
  // With eight entries in list2_ and p at 3, draws 0 to 4 pick an entry, 5 and 6 give no padding,
  // and 7 goes on to the free draw.
  if (f < p + list2_.size() - 1) return 0;
  return freeDraw();
}

void authChain::packData(Bytes& out, std::span<const uint8_t> d) {
  Bytes payload(d.begin(), d.end());
  if (!payload.empty()) encrypter_->XORKeyStream(payload.data(), payload.data(), payload.size());
  auto key = chunkKey(user_->userKey, packID_++);
  size_t at = out.size();
  out.resize(at + 2);
  // The length is masked with the last two bytes of the previous hash: 500 (0x01F4) under 0x1234
  // becomes 0x13C0.
  tools::PutU16LE(out.data() + at, static_cast<uint16_t>(payload.size() ^ tail(lastOut_)));
  size_t r = randDataLength(payload.size(), lastOut_, randomOut_);
  size_t mixAt = out.size();
  out.resize(mixAt + payload.size() + r);
  uint8_t* mix = out.data() + mixAt;
  if (payload.empty() || r == 0) {
    tools::RandBytes({mix, r});
    // An empty payload's data() may be null, which memcpy may not be handed even for 0 bytes.
    if (!payload.empty()) std::memcpy(mix + r, payload.data(), payload.size());
  } else {
    // s is below r, so at least one padding byte follows the payload. Decode repeats this draw
    // under the same condition, that neither payload nor padding is empty.
    size_t s = static_cast<size_t>(randomOut_.Next() % kPosModulus % r);
    tools::RandBytes({mix, s});
    std::memcpy(mix + s, payload.data(), payload.size());
    tools::RandBytes({mix + s + payload.size(), r - s});
  }
  // Replaced only here, because the mask and the padding above need the previous hash.
  lastOut_ = hmacMD5(key, {out.data() + at, out.size() - at});
  out.insert(out.end(), lastOut_.begin(), lastOut_.begin() + 2);
}

Status authChain::Encode(Bytes& out, std::span<const uint8_t> b) {
  if (!sentHeader_) {
    size_t n = getDataLength(b);
    uint8_t head[4];
    tools::RandBytes(head);
    auto h = hmacMD5(concat(iv_, base_->Key), head);
    // Bytes 0 to 7 of this hash are sent and 8 to 11 mask the user id. The last four stay unsent,
    // though the RC4 key and the first length mask need them, so the peer has to compute the hash
    // itself.
    lastOut_ = h;
    if (auto st = startRC4(rc4Key(user_->userKey, h)); !st) return st;
    out.insert(out.end(), head, head + 4);
    out.insert(out.end(), h.begin(), h.begin() + 8);
    size_t uidAt = out.size();
    for (int i = 0; i < 4; ++i) out.push_back(user_->userID[i] ^ h[8 + i]);
    const char* salt = chainB_ ? "auth_chain_b" : "auth_chain_a";
    if (auto st = putEncryptedData(out, auth_, user_->userKey, salt, static_cast<uint16_t>(base_->Overhead), 0); !st) {
      return st;
    }
    // Covers the masked id and the 16-byte encrypted block. Its first four bytes are sent, and the
    // whole starts the chain for the chunks coming back.
    lastIn_ = hmacMD5(user_->userKey, {out.data() + uidAt, 20});
    out.insert(out.end(), lastIn_.begin(), lastIn_.begin() + 4);
    packData(out, b.first(n));
    b = b.subspan(n);
    sentHeader_ = true;
  } else if (serving_ && packID_ == 1) {
    // The serving side's first chunk carries two bytes in front that the client drops.
    Bytes first = {0, 0};
    size_t n = std::min(b.size(), kMaxChunk - 2);
    first.insert(first.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    packData(out, first);
    b = b.subspan(n);
  }
  while (!b.empty()) {
    size_t n = std::min(b.size(), kMaxChunk);
    packData(out, b.first(n));
    b = b.subspan(n);
  }
  return {};
}

Status authChain::Decode(Bytes& decoded, Bytes& undecoded) {
  size_t pos = 0;
  Status result;
  while (undecoded.size() - pos > 4) {
    const uint8_t* p = undecoded.data() + pos;
    size_t d = tools::U16LE(p) ^ tail(lastIn_);
    // For a partial chunk this runs again on the next call with the same result, because lastIn_,
    // recvID_ and the RC4 state move on only after the checksum matches.
    size_t r = randDataLength(d, lastIn_, randomIn_);
    // A broken stream can unmask to a length of up to 65535, so this bound ends it early instead
    // of waiting for that much data.
    if (d + r >= 4096) {
      result = Fail("auth_chain decode data wrong length");
      break;
    }
    if (undecoded.size() - pos < d + r + 4) break;
    auto h = hmacMD5(chunkKey(user_->userKey, recvID_), {p, d + r + 2});
    if (CRYPTO_memcmp(h.data(), p + d + r + 2, 2) != 0) {
      result = Fail("auth_chain decode data wrong checksum");
      break;
    }
    lastIn_ = h;
    size_t start = 2;
    if (d > 0 && r > 0) start += static_cast<size_t>(randomIn_.Next() % kPosModulus % r);
    Bytes payload(p + start, p + start + d);
    if (!payload.empty()) decrypter_->XORKeyStream(payload.data(), payload.data(), payload.size());
    size_t skip = (!serving_ && recvID_ == 1) ? std::min<size_t>(2, payload.size()) : 0;
    decoded.insert(decoded.end(), payload.begin() + static_cast<ptrdiff_t>(skip), payload.end());
    ++recvID_;
    pos += d + r + 4;
  }
  if (!result) {
    undecoded.clear();
    return result;
  }
  undecoded.erase(undecoded.begin(), undecoded.begin() + static_cast<ptrdiff_t>(pos));
  return {};
}

// Layout: encrypted payload, padding, seed (3), masked user id (4), check byte (1); 100 bytes with
// 20 of padding make 128. The padding length and the RC4 key follow from the seed's hash, so a
// datagram needs no earlier one.
Status authChain::EncodePacket(Bytes& out, std::span<const uint8_t> b) {
  uint8_t seed[3];
  tools::RandBytes(seed);
  auto m = hmacMD5(base_->Key, seed);
  tools::XorShift128Plus rng;
  rng.InitFromBin(m);
  size_t r = rng.Next() % 127;
  auto rc4 = crypto::NewStream(crypto::StreamKind::RC4, rc4Key(user_->userKey, m), {}, true);
  if (!rc4) return Fail(rc4.error());
  size_t at = out.size();
  out.insert(out.end(), b.begin(), b.end());
  if (!b.empty()) (*rc4)->XORKeyStream(out.data() + at, out.data() + at, b.size());
  size_t padAt = out.size();
  out.resize(padAt + r);
  tools::RandBytes({out.data() + padAt, r});
  out.insert(out.end(), seed, seed + 3);
  for (int i = 0; i < 4; ++i) out.push_back(user_->userID[i] ^ m[i]);
  auto check = hmacMD5(user_->userKey, {out.data() + at, out.size() - at});
  out.push_back(check[0]);
  return {};
}

// Expects another tail than EncodePacket writes: the seven bytes before the check byte all go into
// the hash, and no user id is read. With 128 bytes and r at 20, the payload is the first 100.
Result<std::span<const uint8_t>> authChain::DecodePacket(std::span<const uint8_t> b) {
  if (b.size() < 9) return Fail("auth_chain decode data wrong length");
  auto check = hmacMD5(user_->userKey, b.first(b.size() - 1));
  if (check[0] != b.back()) return Fail("auth_chain decode data wrong checksum");
  auto m = hmacMD5(base_->Key, b.subspan(b.size() - 8, 7));
  tools::XorShift128Plus rng;
  rng.InitFromBin(m);
  size_t r = rng.Next() % 127;
  if (b.size() < 8 + r) return Fail("auth_chain decode data wrong length");
  auto rc4 = crypto::NewStream(crypto::StreamKind::RC4, rc4Key(user_->userKey, m), {}, false);
  if (!rc4) return Fail(rc4.error());
  // Decrypted in place: the datagram is the caller's receive buffer.
  auto* data = const_cast<uint8_t*>(b.data());
  size_t n = b.size() - 8 - r;
  (*rc4)->XORKeyStream(data, data, n);
  return b.first(n);
}

}  // namespace core::transport::ssr::protocol
