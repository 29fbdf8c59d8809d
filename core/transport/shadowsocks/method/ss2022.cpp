/*
 * Implements the client end of the 2022 methods along with the key, identity-header and
 * replay-filter helpers. A password is parsed once into a key object that the method and its
 * connections share read-only. On a stream, the first write sends the salt and sealed headers and
 * creates the sealer; the first read opens the response header, waits for that write to end,
 * compares the echoed salt and only then hands over to the chunk reader. A datagram connection
 * instead keeps one client session, whose mutex guards the packet counter and the server sessions
 * that replies are matched against. Both paths derive their session keys through SessionAEAD,
 * except that the ChaCha method seals datagrams with the PSK itself.
 */
#include "core/transport/shadowsocks/method/ss2022.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <openssl/crypto.h>

#include "core/common/base64/base64.hpp"
#include "core/common/clock/clock.hpp"
#include "core/common/crypto/blake3.hpp"
#include "core/common/crypto/hash.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/event.hpp"
#include "core/transport/shadowsocks/shadowaead/chunk.hpp"

namespace core::transport::shadowsocks::method {

using shadowaead::chunkReader;
using shadowaead::chunkWriter;

// Names are not validated here: one that matches neither literal below gets AES-GCM with 32-byte
// keys.
Result<key2022> Parse2022Key(std::string_view method, std::string_view password) {
  key2022 k{};
  size_t keyLen = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
  k.kind = method == "2022-blake3-chacha20-poly1305" ? crypto::AEADKind::ChaCha20Poly1305 : crypto::AEADKind::AESGCM;
  k.xchachaUDP = k.kind == crypto::AEADKind::ChaCha20Poly1305;
  if (password.empty()) return Fail("shadowsocks 2022: missing psk");
  std::vector<std::vector<uint8_t>> keys;
  // Walks the pieces between colons: "A:B:C" yields three keys, of which C becomes the psk and A,
  // B the identity keys in that order. An empty piece, as in "A::C", cannot have keyLen bytes and
  // fails the whole password.
  for (size_t start = 0;;) {
    size_t colon = password.find(':', start);
    auto part = password.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    auto raw = common::base64::Decode(part, common::base64::StdEncoding);
    if (!raw) return Fail("shadowsocks 2022: bad psk: not base64");
    if (raw->size() != keyLen) return Fail(Errorf("shadowsocks 2022: bad psk: need %d bytes", keyLen));
    keys.emplace_back(raw->begin(), raw->end());
    // The key now lives in keys, so the decoded temporary is wiped before its memory is released.
    OPENSSL_cleanse(raw->data(), raw->size());
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Only known once all pieces are parsed, since the number of keys decides it.
  if (keys.size() > 1 && k.xchachaUDP) return Fail("shadowsocks 2022: identity keys need an AES method");
  k.psk = std::move(keys.back());
  keys.pop_back();
  k.ipsks = std::move(keys);
  return k;
}

// Sixteen bytes is exactly one AES block, so both identity functions can encrypt the result in
// place.
std::array<uint8_t, 16> KeyHash(std::span<const uint8_t> key) {
  auto full = crypto::Blake3::Sum256(key);
  std::array<uint8_t, 16> out{};
  std::copy(full.begin(), full.begin() + 16, out.begin());
  return out;
}

std::array<uint8_t, 16> StreamIdentity(std::span<const uint8_t> ipsk, std::span<const uint8_t> salt,
                                       std::span<const uint8_t> next) {
  uint8_t subkey[32];
  // The subkey is as long as ipsk (16 or 32 bytes), which keeps the AES variant that of the
  // method. ipsk must not exceed the 32-byte array.
  auto key = std::span(subkey).first(ipsk.size());
  auto h = crypto::Blake3::DeriveKey("shadowsocks 2022 identity subkey");
  h.Update(ipsk);
  h.Update(salt);
  h.Finalize(key);
  auto out = KeyHash(next);
  auto block = crypto::NewAESBlock(key);
  // Wiped before the test below, so the subkey leaves the stack whichever way that goes.
  OPENSSL_cleanse(subkey, sizeof subkey);
  if (!block) std::abort();  // the key length is the method's, always an AES size
  (*block)->Encrypt(out.data());
  return out;
}

// Unlike the stream form this derives no subkey: ipsk encrypts directly, and the XOR with the
// separate header makes the result differ from packet to packet. The header must therefore still
// be plain when this is called.
std::array<uint8_t, 16> PacketIdentity(std::span<const uint8_t> ipsk, const uint8_t separate[16],
                                       std::span<const uint8_t> next) {
  auto out = KeyHash(next);
  for (int i = 0; i < 16; ++i) out[i] ^= separate[i];
  auto block = crypto::NewAESBlock(ipsk);
  if (!block) std::abort();
  (*block)->Encrypt(out.data());
  return out;
}

void SessionSubkey(std::span<const uint8_t> psk, std::span<const uint8_t> salt, std::span<uint8_t> out) {
  auto h = crypto::Blake3::DeriveKey("shadowsocks 2022 session subkey");
  // Two updates hash the concatenation, so psk has to go in before salt for both ends to reach the
  // same key.
  h.Update(psk);
  h.Update(salt);
  h.Finalize(out);
}

// The salt may have any length: streams pass a random salt as long as the key, AES datagram
// sessions pass the 8 bytes of a session id.
Result<crypto::AEADPtr> SessionAEAD(const key2022& k, std::span<const uint8_t> salt) {
  uint8_t subkey[32];
  auto key = std::span(subkey).first(k.psk.size());
  SessionSubkey(k.psk, salt, key);
  auto a = crypto::NewAEAD(k.kind, key);
  OPENSSL_cleanse(subkey, sizeof subkey);
  return a;
}

uint64_t UnixNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(common::clock::WallNow().time_since_epoch()).count());
}

bool TimeValid(uint64_t ts) { return TimeWithin(ts, UnixNow()); }

// Big-endian, as are the three helpers below: 300 is stored as 0x01 0x2C.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t U64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

bool slidingWindow::Check(uint64_t id) const {
  // Past this line id <= last_, so the subtraction below cannot wrap.
  if (!any_ || id > last_) return true;
  uint64_t behind = last_ - id;
  // Example with last_ = 100: id 98 is 2 behind and tests bit 2, id 37 tests bit 63, and id 36 is
  // 64 behind and refused. The test also keeps the shift below 64, beyond which it would be
  // undefined.
  if (behind >= 64) return false;
  return (bits_ >> behind & 1) == 0;
}

void slidingWindow::Update(uint64_t id) {
  if (!any_) {
    any_ = true;
    last_ = id;
    // Bit 0 stands for last_ itself.
    bits_ = 1;
    return;
  }
  if (id > last_) {
    uint64_t shift = id - last_;
    // The window slides so that old bits keep their meaning: with last_ = 10 and bits_ = 1, id 12
    // gives 100 in binary, then 101, meaning 12 and 10 were seen and 11 was not. A jump of 64 or
    // more leaves nothing of the old window.
    bits_ = shift >= 64 ? 0 : bits_ << shift;
    bits_ |= 1;
    last_ = id;
    return;
  }
  uint64_t behind = last_ - id;
  // A late packet marks its own bit and leaves last_ alone; one behind the window is ignored.
  if (behind < 64) bits_ |= uint64_t{1} << behind;
}

// The caller must hold mu_. A salt exactly kSaltKeep old still stays.
void saltPool::expire(std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && now - order_.front().first > kSaltKeep) {
    // The set entry goes first, because pop_front destroys the string used to find it.
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
}

bool saltPool::CheckAndAdd(std::span<const uint8_t> salt) {
  const auto now = common::clock::Now();
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard l(mu_);
  // Expiry comes before the insertion, or a salt whose time has run out would still count as a
  // repeat.
  expire(now);
  // The set takes a copy, since key is moved into order_ afterwards. A repeat adds no entry and so
  // does not prolong the first one's stay.
  if (!seen_.insert(key).second) return false;
  order_.emplace_back(now, std::move(key));
  return true;
}

size_t saltPool::Size() {
  std::lock_guard l(mu_);
  expire(common::clock::Now());
  return seen_.size();
}

namespace {

// Padding lengths only disguise the traffic.
size_t randomPadding() {
  // One generator per thread needs no lock.
  thread_local std::minstd_rand rng(static_cast<unsigned>(std::random_device{}()));
  // Gives 1 to 900, never 0, so a header without payload always carries some padding.
  return 1 + rng() % kMaxPadding;
}

// The client stream: salt, fixed and variable header with the first payload (or padding), then
// chunks; the response must echo our salt within the time window.
class client2022Conn final : public net::ConnWrapper, public net::EarlyConn {
 public:
  client2022Conn(net::ConnPtr c, std::shared_ptr<const key2022> key, Addr dest)
      : ConnWrapperOf(std::move(c)), key_(std::move(key)), dest_(dest) {}

  net::ConnRoles Roles() noexcept override { return net::RolesOf(this); }
  // Turns false once the first write has built w_, which happens before the bytes are sent.
  bool NeedHandshake() const override { return !w_; }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (w_) {
      // WriteChunks performs a write even for an empty buffer, so a later empty write returns
      // here. An empty first write, by contrast, goes on and sends the header.
      if (buf.empty()) co_return 0;
      auto out = common::pool::Get(common::pool::kMaxSize);
      co_return co_await shadowaead::WriteChunks(conn_, *w_, buf, out, 0);
    }
    // However the first write ends, a reader waiting to check the echoed salt may go on.
    struct announce {
      common::task::Event e;
      ~announce() { e.Set(); }
    } done{sent_};
    auto out = common::pool::Get(common::pool::kMaxSize);
    size_t saltLen = key_->psk.size();
    if (auto st = crypto::RandBytes(std::span(salt_).first(saltLen)); !st) co_return Fail(st.error());
    std::memcpy(out.data(), salt_.data(), saltLen);
    size_t ids = 0;
    // With identity keys A, B and psk P this writes two blocks: the hash of B under A, then the
    // hash of P under B. ids ends at 32, the bytes they take.
    for (size_t i = 0; i < key_->ipsks.size(); ++i, ids += 16) {
      const auto& next = i + 1 < key_->ipsks.size() ? key_->ipsks[i + 1] : key_->psk;
      auto id = StreamIdentity(key_->ipsks[i], std::span(salt_).first(saltLen), next);
      std::memcpy(out.data() + saltLen + ids, id.data(), 16);
    }
    auto aead = SessionAEAD(*key_, std::span(salt_).first(saltLen));
    if (!aead) co_return Fail(aead.error());
    w_.emplace(std::move(*aead));

    auto addr = dest_.Bytes();
    // Up to 16383 bytes travel inside the variable header. Of a 20000-byte write, the remaining
    // 3617 go out as an ordinary chunk behind it.
    size_t first = std::min(buf.size(), shadowaead::kMaxPayload);
    size_t padding = first == 0 ? randomPadding() : 0;
    size_t varLen = addr.size() + 2 + padding + first;
    // The fixed header, then the variable one, each sealed, right behind the salt.
    uint8_t* fixed = out.data() + saltLen + ids;
    fixed[0] = kHeaderTypeClient;
    PutU64(fixed + 1, UnixNow());
    PutU16(fixed + 9, static_cast<uint16_t>(varLen));
    // Sealed in place, with the tag landing right after the 11 bytes; var starts beyond that tag.
    // The order of seals fixes the nonces: this block takes the first, the variable header the
    // second, the chunks those after.
    w_->Seal(fixed, {fixed, kFixedHeader});
    uint8_t* var = fixed + kFixedHeader + crypto::kTagSize;
    std::memcpy(var, addr.data(), addr.size());
    PutU16(var + addr.size(), static_cast<uint16_t>(padding));
    // Makes the padding zeros instead of whatever the buffer held.
    std::memset(var + addr.size() + 2, 0, padding);
    if (first > 0) std::memcpy(var + addr.size() + 2 + padding, buf.data(), first);
    w_->Seal(var, {var, varLen});
    // For a 16-byte key, no identity keys, a 7-byte address and 100 bytes of payload: 16 + 0 + 11
    // + 16 + 109 + 16 = 168.
    size_t used = saltLen + ids + kFixedHeader + crypto::kTagSize + varLen + crypto::kTagSize;
    // Sends the header and the remaining payload together; with nothing left in buf it still sends
    // the used bytes, which is how an empty first write reaches the server.
    auto rest = co_await shadowaead::WriteChunks(conn_, *w_, buf.subspan(first), out, used);
    if (!rest) co_return Fail(rest.error());
    co_return buf.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!r_) {
      auto st = co_await readResponseHeader();
      if (!st) co_return Fail(st.error());
    }
    co_return co_await r_->Read(*conn_, buf);
  }

 private:
  Task<Status> readResponseHeader() {
    size_t saltLen = key_->psk.size();
    uint8_t salt[32];
    // The server's salt has to be complete before anything can be opened, because the reply's key
    // is derived from it.
    auto st = co_await net::ReadFull(*conn_, std::span(salt).first(saltLen));
    if (!st) co_return st;
    auto aead = SessionAEAD(*key_, std::span(salt).first(saltLen));
    if (!aead) co_return Fail(aead.error());
    // The capacity must hold the longest sealed payload that the 0xFFFF mask admits, 65535 + 16
    // bytes, since the reader buffers a payload whole before opening it.
    chunkReader r(std::move(*aead), 0xFFFF, 2 * 65536 + 64);
    uint8_t hdr[1 + 8 + 32 + 2];
    // Type, timestamp, echoed salt and first payload length: 27 bytes for a 16-byte salt, 43 for a
    // 32-byte one.
    auto h = std::span(hdr).first(1 + 8 + saltLen + 2);
    auto o = co_await r.OpenBlock(*conn_, h);
    if (!o) co_return o;
    if (hdr[0] != kHeaderTypeServer) co_return Fail("shadowsocks 2022: bad header type");
    if (!TimeValid(U64(hdr + 1))) co_return Fail("shadowsocks 2022: bad timestamp");
    // A relay may start reading before the request went out (an early connection): the salt
    // to compare is known once it has.
    if (auto w = co_await sent_.Wait(); !w) co_return Fail(w.error());
    // Ties the reply to this very request: a reply recorded from another connection echoes a
    // different salt.
    if (CRYPTO_memcmp(hdr + 9, salt_.data(), saltLen) != 0) co_return Fail("shadowsocks 2022: bad request salt");
    size_t first = U16(hdr + 9 + saltLen);
    if (first == 0) co_return Fail(shadowaead::ErrZeroChunk);
    // The header's length field replaces the first chunk's sealed length, so the first Read goes
    // straight to the payload.
    r.SetNextLength(first);
    // The move takes along the nonce and any payload bytes already read ahead, so the stream
    // continues without a gap.
    r_.emplace(std::move(r));
    co_return Status{};
  }

  std::shared_ptr<const key2022> key_;
  Addr dest_;
  // Only the first psk.size() bytes are used. Kept after the write for comparison with the echo.
  std::array<uint8_t, 32> salt_{};
  common::task::Event sent_;  // the request's write has ended
  std::optional<chunkWriter> w_;
  std::optional<chunkReader> r_;
};

// The client's UDP session: one session id, a packet counter, and the server sessions heard.
class client2022PacketConn final : public net::PacketConnWrapper {
 public:
  client2022PacketConn(net::PacketConnPtr pc, net::AddrPort server, std::shared_ptr<const key2022> key,
                       std::unique_ptr<crypto::AESBlock> block, std::unique_ptr<crypto::AESBlock> replyBlock,
                       crypto::AEADPtr sessionAEAD, uint64_t sessionID)
      : PacketConnWrapper(std::move(pc)),
        server_(server),
        key_(std::move(key)),
        block_(std::move(block)),
        replyBlock_(std::move(replyBlock)),
        aead_(std::move(sessionAEAD)),
        sessionID_(sessionID) {}

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    auto out = common::pool::Get(common::pool::kMaxSize);
    size_t bodyLen = 1 + 8 + 2 + addr.size() + buf.size();
    size_t ids = 16 * key_->ipsks.size();
    // Room left in front of the body. With one AES identity key it is 16 + 16 = 32; with XChaCha
    // it is the 24-byte nonce plus session and packet id, 40 in all.
    size_t prefix = key_->xchachaUDP ? 24 + 16 : 16 + ids;
    // A datagram cannot be split, so one that does not fit is refused before a packet id is spent.
    if (prefix + bodyLen + crypto::kTagSize > out.size()) co_return Fail("short buffer");
    uint8_t* body = out.data() + prefix;
    body[0] = kHeaderTypeClient;
    PutU64(body + 1, UnixNow());
    PutU16(body + 9, 0);
    std::memcpy(body + 11, addr.Bytes().data(), addr.size());
    if (!buf.empty()) std::memcpy(body + 11 + addr.size(), buf.data(), buf.size());
    size_t total;
    {
      // Concurrent writers must each get their own packet id, as the AES nonce is built from it.
      // The lock ends with this block, before the coroutine suspends in the send.
      std::lock_guard l(mu_);
      uint64_t packetID = packetID_++;
      if (key_->xchachaUDP) {
        // nonce(24) || seal(session id || packet id || body) with the PSK itself.
        if (auto st = crypto::RandBytes(out.Bytes().first(24)); !st) co_return Fail(st.error());
        PutU64(out.data() + 24, sessionID_);
        PutU64(out.data() + 32, packetID);
        aead_->Seal(out.data() + 24, out.data(), {out.data() + 24, 16 + bodyLen});
        total = 24 + 16 + bodyLen + crypto::kTagSize;
      } else {
        uint8_t* hdr = out.data();
        PutU64(hdr, sessionID_);
        PutU64(hdr + 8, packetID);
        // The nonce is bytes 4 to 15 of the header: the low half of the session id, then the
        // packet id. Sealing must therefore precede the encryption of hdr, and so must the
        // identity headers.
        aead_->Seal(body, hdr + 4, {body, bodyLen});
        // Identity headers from the plain separate header, then the header itself under the
        // first identity key (or the key).
        for (size_t i = 0; i < key_->ipsks.size(); ++i) {
          const auto& next = i + 1 < key_->ipsks.size() ? key_->ipsks[i + 1] : key_->psk;
          auto id = PacketIdentity(key_->ipsks[i], hdr, next);
          std::memcpy(out.data() + 16 + 16 * i, id.data(), 16);
        }
        block_->Encrypt(hdr);
        total = prefix + bodyLen + crypto::kTagSize;
      }
    }
    // Each packet goes to server_; the real destination travels inside the sealed body.
    auto w = co_await pc_->WriteTo(out.Bytes().first(total), server_);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }

  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      // Packets are decrypted in the caller's buffer, so buf needs room for the whole sealed
      // datagram, not just its payload.
      auto r = co_await pc_->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      // Anything that does not authenticate is dropped silently and the next one read.
      if (auto got = open(buf.first(r->first))) co_return std::pair{got->first, got->second};
    }
  }

 private:
  struct serverSession {
    bool used = false;
    uint64_t id = 0;
    crypto::AEADPtr aead;  // AES methods: keyed from the server's session id
    slidingWindow window;
    std::chrono::steady_clock::time_point lastSeen{};
  };

  // The payload moved to the front of pkt and its source; nothing for a packet to drop.
  std::optional<std::pair<size_t, net::AddrPort>> open(std::span<uint8_t> pkt) {
    std::lock_guard l(mu_);
    // A candidate for an unknown session id. It is stored only after the packet passes every
    // check, so a forged packet can neither occupy nor evict a slot.
    serverSession fresh;
    serverSession* s = nullptr;
    uint64_t pid = 0;
    std::span<uint8_t> body;
    auto find = [&](uint64_t sid) {
      for (auto& known : sessions_) {
        if (known.used && known.id == sid) return &known;
      }
      // The candidate has no AEAD yet and an empty window, which accepts whatever packet id comes
      // first.
      fresh.id = sid;
      return &fresh;
    };
    if (key_->xchachaUDP) {
      // The shortest possible body is 19 bytes, which with nonce, ids and tag makes 75; the AES
      // minimum below is 51.
      if (pkt.size() < 24 + 16 + 1 + 8 + 8 + 2 + crypto::kTagSize) return std::nullopt;
      // A single key serves all server sessions here, so the packet is authenticated before its
      // ids are read.
      if (!aead_->Open(pkt.data() + 24, pkt.data(), pkt.subspan(24))) return std::nullopt;
      s = find(U64(pkt.data() + 24));
      pid = U64(pkt.data() + 32);
      if (!s->window.Check(pid)) return std::nullopt;
      body = pkt.subspan(40, pkt.size() - 40 - crypto::kTagSize);
    } else {
      if (pkt.size() < 16 + 1 + 8 + 8 + 2 + crypto::kTagSize) return std::nullopt;
      uint8_t hdr[16];
      // Decrypts a copy, whose bytes 4 to 15 then serve as the nonce.
      std::memcpy(hdr, pkt.data(), 16);
      replyBlock_->Decrypt(hdr);
      s = find(U64(hdr));
      pid = U64(hdr + 8);
      // At this point the ids are not yet authenticated, so the window is only consulted; Update
      // waits until the end.
      if (!s->window.Check(pid)) return std::nullopt;
      if (!s->aead) {
        // The first 8 header bytes are the server's session id, which salts its subkey. A known
        // session keeps its AEAD and skips this derivation.
        auto a = SessionAEAD(*key_, std::span(hdr, 8));
        if (!a) return std::nullopt;
        s->aead = std::move(*a);
      }
      if (!s->aead->Open(pkt.data() + 16, hdr + 4, pkt.subspan(16))) return std::nullopt;
      body = pkt.subspan(16, pkt.size() - 16 - crypto::kTagSize);
    }
    // type, timestamp, our session id, padding, source address, payload
    if (body.size() < 1 + 8 + 8 + 2 || body[0] != kHeaderTypeServer || !TimeValid(U64(body.data() + 1)) ||
        U64(body.data() + 9) != sessionID_) {
      return std::nullopt;
    }
    // The padding length sits at 1 + 8 + 8 = 17 and the padding starts at 19, so 5 bytes of
    // padding put the address at 24.
    size_t padding = U16(body.data() + 17);
    if (body.size() < 19 + padding) return std::nullopt;
    auto addr = socks5::SplitAddr(body.subspan(19 + padding));
    if (!addr) return std::nullopt;
    auto from = addr->UDPAddr();
    if (!from) return std::nullopt;
    auto now = common::clock::Now();
    if (s == &fresh) {
      // A new server session (the server restarted): it takes the older slot, unless both
      // sessions were heard within the last minute.
      serverSession* slot = !sessions_[0].used                              ? &sessions_[0]
                            : !sessions_[1].used                            ? &sessions_[1]
                            : sessions_[0].lastSeen < sessions_[1].lastSeen ? &sessions_[0]
                                                                            : &sessions_[1];
      if (slot->used && now - slot->lastSeen < std::chrono::minutes(1)) return std::nullopt;
      fresh.used = true;
      *slot = std::move(fresh);
      // fresh is local and has been moved from, so the updates below must reach the stored
      // session.
      s = slot;
    }
    // Recorded only now, so a rejected packet does not use up its id.
    s->window.Update(pid);
    s->lastSeen = now;
    size_t off = 19 + padding + addr->size();
    size_t n = body.size() - off;
    // Source and destination lie in the same buffer and may overlap, which rules out memcpy.
    std::memmove(pkt.data(), body.data() + off, n);
    return std::pair{n, *from};
  }

  net::AddrPort server_;
  std::shared_ptr<const key2022> key_;
  std::unique_ptr<crypto::AESBlock> block_;       // requests: the first identity key, or the key
  std::unique_ptr<crypto::AESBlock> replyBlock_;  // replies: the key
  crypto::AEADPtr aead_;                          // the client session's subkey (AES) or the PSK (XChaCha)
  uint64_t sessionID_;
  // Guards packetID_ and sessions_.
  std::mutex mu_;
  uint64_t packetID_ = 0;
  // Two slots let late packets of the previous server session still be accepted while a new one
  // begins.
  std::array<serverSession, 2> sessions_;
};

class method2022 final : public Method {
 public:
  explicit method2022(std::shared_ptr<const key2022> key) : key_(std::move(key)) {}

  Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, Addr dest) const override {
    auto conn = std::make_shared<client2022Conn>(std::move(c), key_, dest);
    // The empty write sends the request header with padding at once. DialEarlyConn leaves that to
    // the caller's first Write, whose payload then rides in the header.
    auto w = co_await conn->Write({});
    if (!w) co_return Fail(w.error());
    co_return conn;
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr c, Addr dest) const override {
    return std::make_shared<client2022Conn>(std::move(c), key_, dest);
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, net::AddrPort server) const override {
    uint8_t sid[8];
    if (!crypto::RandBytes(sid)) std::abort();
    // U64 and PutU64 mirror each other, so the header later carries exactly these 8 bytes, the
    // same ones that salt the session key below.
    uint64_t sessionID = U64(sid);
    // Both stay null for the ChaCha method, whose packets have no separately encrypted header.
    std::unique_ptr<crypto::AESBlock> block, replyBlock;
    crypto::AEADPtr aead;
    if (key_->xchachaUDP) {
      aead = std::move(*crypto::NewAEAD(crypto::AEADKind::XChaCha20Poly1305, key_->psk));
    } else {
      // The outermost identity key, if there is one, encrypts the request header, while replies
      // come under the psk itself; hence two blocks.
      block = std::move(*crypto::NewAESBlock(key_->ipsks.empty() ? key_->psk : key_->ipsks.front()));
      replyBlock = std::move(*crypto::NewAESBlock(key_->psk));
      aead = std::move(*SessionAEAD(*key_, sid));
    }
    return std::make_shared<client2022PacketConn>(std::move(pc), server, key_, std::move(block), std::move(replyBlock),
                                                  std::move(aead), sessionID);
  }

 private:
  std::shared_ptr<const key2022> key_;
};

}  // namespace

Result<MethodPtr> New2022Method(std::string_view name, std::string_view password) {
  auto k = Parse2022Key(name, password);
  if (!k) return Fail(k.error());
  // Connections share ownership of the key, so they may outlive the method that dialed them.
  return std::make_shared<method2022>(std::make_shared<const key2022>(std::move(*k)));
}

}  // namespace core::transport::shadowsocks::method
