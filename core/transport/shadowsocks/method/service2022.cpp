/*
 * Serves the 2022 methods over streams and datagrams. A stream's request is read in two sealed
 * parts, checked for identity, type, time and salt reuse, and becomes a connection that first
 * replays the payload sent with the request and puts the response header before its first write.
 * Datagrams belong to sessions found by the client's session id; a session is stored once a packet
 * has authenticated, and holds the replay window, the reply counter and the address for replies.
 * The reply closure passed to the handler keeps both service and session alive. Bad datagrams are
 * dropped silently, bad streams drained.
 */
#include <cstring>
#include <map>
#include <mutex>

#include <openssl/crypto.h>

#include "core/common/clock/clock.hpp"
#include "core/common/crypto/hash.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/shadowsocks/method/service.hpp"
#include "core/transport/shadowsocks/method/ss2022.hpp"
#include "core/transport/shadowsocks/shadowaead/chunk.hpp"

// GCC 12 pairs Asio's frame allocation with the wrong delete when it inlines the request
// reader's frame into its caller and warns; the frame is allocated and freed by Asio alike.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::transport::shadowsocks::method {
namespace {

using shadowaead::chunkReader;
using shadowaead::chunkWriter;

// The server's side of one accepted 2022 stream: the request's reader continues, the first
// payload of the request comes first, and the response header goes out with the first write.
class server2022Conn final : public net::ConnWrapper {
 public:
  // Takes over r after it has opened the request's two header blocks; a fresh reader would be out
  // of step with the client's chunks.
  server2022Conn(net::ConnPtr c, std::shared_ptr<const key2022> key, chunkReader r, std::vector<uint8_t> requestSalt,
                 std::vector<uint8_t> initial)
      : ConnWrapperOf(std::move(c)),
        key_(std::move(key)),
        r_(std::move(r)),
        requestSalt_(std::move(requestSalt)),
        initial_(std::move(initial)) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // With 100 initial bytes and a 64-byte buf, the first two reads return 64 and 36; the third
    // reaches the network.
    if (off_ < initial_.size()) {
      size_t n = std::min(buf.size(), initial_.size() - off_);
      std::memcpy(buf.data(), initial_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    co_return co_await r_.Read(*conn_, buf);
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // Returns before any header is built, so an empty write leaves the response header for the
    // first write with data.
    if (buf.empty()) co_return 0;
    auto out = common::pool::Get(common::pool::kMaxSize);
    if (w_) co_return co_await shadowaead::WriteChunks(conn_, *w_, buf, out, 0);
    size_t saltLen = key_->psk.size();
    if (auto st = crypto::RandBytes(out.Bytes().first(saltLen)); !st) co_return Fail(st.error());
    // Replies get their own session key, derived from the PSK and this fresh salt, not the
    // request's.
    auto aead = SessionAEAD(*key_, out.Bytes().first(saltLen));
    if (!aead) co_return Fail(aead.error());
    w_.emplace(std::move(*aead));
    // salt || seal(type 1, time, request salt, first length) || seal(first payload) || chunks
    size_t first = std::min(buf.size(), shadowaead::kMaxPayload);
    // With a 16-byte salt and tag the header is 1 + 8 + 16 + 2 = 27 bytes, so the payload starts
    // at 16 + 27 + 16 = 59; 100 payload bytes make used 175.
    uint8_t* hdr = out.data() + saltLen;
    hdr[0] = kHeaderTypeServer;
    PutU64(hdr + 1, UnixNow());
    // Repeating the request's salt lets the client tie this response to its own request. It is as
    // long as the PSK, as readRequest cut it to that size.
    std::memcpy(hdr + 9, requestSalt_.data(), saltLen);
    PutU16(hdr + 9 + saltLen, static_cast<uint16_t>(first));
    size_t hdrLen = 1 + 8 + saltLen + 2;
    w_->Seal(hdr, {hdr, hdrLen});
    uint8_t* payload = hdr + hdrLen + crypto::kTagSize;
    std::memcpy(payload, buf.data(), first);
    // The header must be sealed before the payload, because the peer opens them in that order.
    w_->Seal(payload, {payload, first});
    size_t used = saltLen + hdrLen + first + 2 * crypto::kTagSize;
    // The bytes already in out count as used, so header and first payload go out together with
    // whatever follows.
    auto rest = co_await shadowaead::WriteChunks(conn_, *w_, buf.subspan(first), out, used);
    if (!rest) co_return Fail(rest.error());
    co_return buf.size();
  }

 private:
  std::shared_ptr<const key2022> key_;
  chunkReader r_;
  std::vector<uint8_t> requestSalt_;
  std::vector<uint8_t> initial_;
  size_t off_ = 0;
  // Empty until the first write with data, which is how Write knows that the header is still due.
  std::optional<chunkWriter> w_;
};

class service2022 final : public Service {
 public:
  service2022(std::shared_ptr<const key2022> key, std::chrono::seconds udpTimeout,
              std::chrono::seconds handshakeTimeout, HandlerPtr handler, std::unique_ptr<crypto::AESBlock> block,
              std::unique_ptr<crypto::AESBlock> replyBlock, crypto::AEADPtr pskAEAD)
      : key_(std::move(key)),
        udpTimeout_(udpTimeout),
        handshakeTimeout_(handshakeTimeout),
        handler_(std::move(handler)),
        block_(std::move(block)),
        replyBlock_(std::move(replyBlock)),
        pskAEAD_(std::move(pskAEAD)) {}

  Task<Status> NewConnection(Context ctx, net::ConnPtr conn, net::Addr source) override {
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + handshakeTimeout_);
    auto req = co_await readRequest(conn);
    if (!req) {
      co_await RejectQuietly(conn);
      co_return Fail(Wrap(req.error(), "shadowsocks 2022: read request"));
    }
    (void)conn->SetReadDeadline({});
    auto [c, dest] = std::move(*req);
    co_await handler_->NewConnection(ctx, std::move(c), std::move(source), dest);
    co_return Status{};
  }

  void NewPacket(net::PacketConnPtr sock, common::pool::Buffer buf, size_t n, net::AddrPort source) override;

 private:
  struct clientSession {
    crypto::AEADPtr open;  // keyed from the client's session id (AES methods)
    crypto::AEADPtr seal;  // keyed from our session id (AES methods)
    uint64_t serverID = 0;
    // Part of the nonce for AES replies, so it must not repeat within a session; taken under
    // sealMu.
    uint64_t packetID = 0;  // of our replies
    slidingWindow window;
    net::AddrPort last;  // where replies go: the last source of a genuine packet
    std::chrono::steady_clock::time_point lastSeen;
    std::mutex sealMu;
  };

  Task<Result<std::pair<net::ConnPtr, Addr>>> readRequest(net::ConnPtr conn) {
    // Salt, identity header and sealed fixed header come in the client's first write: they
    // are taken from one read, so a prober learns nothing from feeding them byte by byte.
    size_t saltLen = key_->psk.size();
    size_t ids = key_->ipsks.empty() ? 0 : 16;
    // Exactly the size of the leading parts, so the read cannot swallow the variable header, which
    // OpenBlock later takes from conn.
    std::vector<uint8_t> head(saltLen + ids + kFixedHeader + crypto::kTagSize);
    auto n = co_await conn->Read(head);
    if (!n) co_return Fail(n.error());
    if (*n < head.size()) co_return Fail("short first read");
    std::vector<uint8_t> salt(head.begin(), head.begin() + static_cast<ptrdiff_t>(saltLen));
    if (ids > 0) {
      // The identity header must name our user key.
      auto want = StreamIdentity(key_->ipsks.front(), salt, key_->psk);
      // Compares in constant time, so the duration does not show how many bytes matched.
      if (CRYPTO_memcmp(head.data() + saltLen, want.data(), 16) != 0) co_return Fail("bad identity header");
    }
    auto aead = SessionAEAD(*key_, salt);
    if (!aead) co_return Fail(aead.error());
    chunkReader r(std::move(*aead), 0xFFFF, 2 * 65536 + 64);
    uint8_t fixed[kFixedHeader];
    if (!r.OpenBytes(fixed, std::span(head).subspan(saltLen + ids))) co_return Fail("bad fixed header");
    if (fixed[0] != kHeaderTypeClient) co_return Fail("bad header type");
    if (!TimeValid(U64(fixed + 1))) co_return Fail("bad timestamp");
    // Comes after authentication and the time check, so forged or outdated requests leave no salt
    // in the pool.
    if (!salts_.CheckAndAdd(salt)) co_return Fail("salt not unique");
    size_t varLen = U16(fixed + 9);
    if (varLen == 0) co_return Fail("bad header length");
    std::vector<uint8_t> var(varLen);
    auto o = co_await r.OpenBlock(*conn, var);
    if (!o) co_return Fail(o.error());
    auto addr = socks5::SplitAddr(var);
    // The two extra bytes are the padding length, read just below.
    if (!addr || var.size() < addr->size() + 2) co_return Fail("bad request header");
    size_t padding = U16(var.data() + addr->size());
    // A 7-byte IPv4 address with 20 bytes of padding puts the payload at 7 + 2 + 20 = 29; a
    // 129-byte header then carries 100 payload bytes.
    size_t payloadAt = addr->size() + 2 + padding;
    if (payloadAt > var.size()) co_return Fail("bad padding");
    // A client without early data has to send padding instead; a header with neither is refused.
    if (padding == 0 && payloadAt == var.size()) co_return Fail("no padding and no payload");
    Addr dest(*addr);
    std::vector<uint8_t> initial(var.begin() + static_cast<ptrdiff_t>(payloadAt), var.end());
    net::ConnPtr c = std::make_shared<server2022Conn>(conn, key_, std::move(r), std::move(salt), std::move(initial));
    co_return std::pair{c, dest};
  }

  static Task<Result<size_t>> writeBack(std::shared_ptr<service2022> self, std::shared_ptr<clientSession> s,
                                        uint64_t clientID, net::PacketConnPtr sock, std::span<const uint8_t> b,
                                        net::AddrPort from);

  std::shared_ptr<const key2022> key_;
  std::chrono::seconds udpTimeout_;
  std::chrono::seconds handshakeTimeout_;
  HandlerPtr handler_;
  saltPool salts_;
  std::mutex mu_;
  std::unique_ptr<crypto::AESBlock> block_;       // AES methods: requests' separate header, under mu_
  std::unique_ptr<crypto::AESBlock> replyBlock_;  // AES methods: replies' separate header, under mu_
  crypto::AEADPtr pskAEAD_;                       // ChaCha method: XChaCha20-Poly1305 with the PSK, under mu_
  // Keyed by the client's session id and accessed under mu_.
  std::map<uint64_t, std::shared_ptr<clientSession>> sessions_;

 public:
  // Weak, since a shared pointer to itself would keep the service from being freed. It must be set
  // before the first datagram, as reply closures lock it.
  std::weak_ptr<service2022> self_;
};

void service2022::NewPacket(net::PacketConnPtr sock, common::pool::Buffer buf, size_t n, net::AddrPort source) {
  auto pkt = buf.Bytes().first(n);
  std::shared_ptr<clientSession> s;
  uint64_t cid = 0, pid = 0;
  std::span<uint8_t> body;
  auto now = common::clock::Now();
  {
    // Held from the lookup to the window update, so two copies of one packet cannot both pass the
    // check.
    std::lock_guard l(mu_);
    // Idle sessions go first, so that the table stays bounded by the live ones.
    std::erase_if(sessions_, [&](const auto& e) { return now - e.second->lastSeen > udpTimeout_; });
    // Set while the session is not yet in the table; an early return simply discards it.
    std::shared_ptr<clientSession> fresh;
    if (key_->xchachaUDP) {
      if (pkt.size() < 24 + 16 + 1 + 8 + 2 + crypto::kTagSize) return;
      if (!pskAEAD_->Open(pkt.data() + 24, pkt.data(), pkt.subspan(24))) return;
      cid = U64(pkt.data() + 24);
      pid = U64(pkt.data() + 32);
      // Skips the 24-byte nonce and two 8-byte ids, and leaves off the tag.
      body = pkt.subspan(40, pkt.size() - 40 - crypto::kTagSize);
      auto it = sessions_.find(cid);
      s = it != sessions_.end() ? it->second : (fresh = std::make_shared<clientSession>());
      if (!s->window.Check(pid)) return;
    } else {
      // The body starts at 16 without an identity key and at 32 with one.
      size_t bodyAt = 16 + 16 * key_->ipsks.size();
      if (pkt.size() < bodyAt + 1 + 8 + 2 + crypto::kTagSize) return;
      uint8_t hdr[16];
      std::memcpy(hdr, pkt.data(), 16);
      block_->Decrypt(hdr);
      if (!key_->ipsks.empty()) {
        auto want = PacketIdentity(key_->ipsks.front(), hdr, key_->psk);
        if (CRYPTO_memcmp(pkt.data() + 16, want.data(), 16) != 0) return;
      }
      cid = U64(hdr);
      pid = U64(hdr + 8);
      auto it = sessions_.find(cid);
      if (it != sessions_.end()) {
        s = it->second;
      } else {
        fresh = std::make_shared<clientSession>();
        auto a = SessionAEAD(*key_, std::span(hdr, 8));
        if (!a) return;
        fresh->open = std::move(*a);
        s = fresh;
      }
      // Check comes first to spare decrypting a repeat, but Update waits until the packet is
      // accepted; otherwise a forged id could move the window past genuine packets.
      if (!s->window.Check(pid)) return;
      // The nonce is the last 12 bytes of the decrypted header: half the session id and the whole
      // packet id.
      if (!s->open->Open(pkt.data() + bodyAt, hdr + 4, pkt.subspan(bodyAt))) return;
      body = pkt.subspan(bodyAt, pkt.size() - bodyAt - crypto::kTagSize);
    }
    // type, timestamp, padding, destination, payload
    if (body.size() < 1 + 8 + 2 || body[0] != kHeaderTypeClient || !TimeValid(U64(body.data() + 1))) return;
    size_t padding = U16(body.data() + 9);
    if (body.size() < 11 + padding) return;
    body = body.subspan(11 + padding);
    if (fresh) {
      uint8_t sid[8];
      if (!crypto::RandBytes(sid)) return;
      fresh->serverID = U64(sid);
      if (!key_->xchachaUDP) {
        auto a = SessionAEAD(*key_, sid);
        if (!a) return;
        fresh->seal = std::move(*a);
      }
      sessions_[cid] = fresh;
    }
    s->window.Update(pid);
    // A client whose address changes gets its replies at the new one as soon as a packet from
    // there is accepted.
    s->last = source;
    s->lastSeen = now;
  }
  auto addr = socks5::SplitAddr(body);
  if (!addr) return;
  Addr dest(*addr);
  auto payload = body.subspan(addr->size());
  auto in = sock->LocalAddr();
  auto self = self_.lock();
  // Keeps self and s by value, so replies still work after the idle sweep has dropped the session
  // from the table.
  auto wb = [self, s, cid, sock](std::span<const uint8_t> b, net::AddrPort from) -> Task<Result<size_t>> {
    return writeBack(self, s, cid, sock, b, from);
  };
  handler_->NewPacket(dest,
                      std::make_shared<servicePacket>(std::move(buf), payload, source, std::move(in), std::move(wb)));
}

Task<Result<size_t>> service2022::writeBack(std::shared_ptr<service2022> self, std::shared_ptr<clientSession> s,
                                            uint64_t clientID, net::PacketConnPtr sock, std::span<const uint8_t> b,
                                            net::AddrPort from) {
  auto addr = socks5::ParseAddrToSocksAddr(from);
  auto out = common::pool::Get(common::pool::kMaxSize);
  bool xchacha = self->key_->xchachaUDP;
  size_t prefix = xchacha ? 24 + 16 : 16;
  // An IPv4 source and 100 payload bytes give 19 + 7 + 100 = 126; with the AES prefix and a
  // 16-byte tag, 158 bytes are sent.
  size_t bodyLen = 1 + 8 + 8 + 2 + addr.size() + b.size();
  if (prefix + bodyLen + crypto::kTagSize > out.size()) co_return Fail("short buffer");
  uint8_t* body = out.data() + prefix;
  body[0] = kHeaderTypeServer;
  PutU64(body + 1, UnixNow());
  // The client's own session id goes back, so it can tell which of its sessions the reply answers.
  PutU64(body + 9, clientID);
  PutU16(body + 17, 0);
  std::memcpy(body + 19, addr.Bytes().data(), addr.size());
  if (!b.empty()) std::memcpy(body + 19 + addr.size(), b.data(), b.size());
  net::AddrPort to;
  size_t total;
  {
    // Locks are taken in the order sealMu, then mu_; taking sealMu while holding mu_ elsewhere
    // could deadlock.
    std::lock_guard l(s->sealMu);
    uint64_t pid = s->packetID++;
    to = s->last;
    if (xchacha) {
      if (auto st = crypto::RandBytes(out.Bytes().first(24)); !st) co_return Fail(st.error());
      PutU64(out.data() + 24, s->serverID);
      PutU64(out.data() + 32, pid);
      std::lock_guard g(self->mu_);
      // Here the session and packet ids are sealed along with the body, hence the 16 extra bytes.
      self->pskAEAD_->Seal(out.data() + 24, out.data(), {out.data() + 24, 16 + bodyLen});
      total = 24 + 16 + bodyLen + crypto::kTagSize;
    } else {
      uint8_t* hdr = out.data();
      PutU64(hdr, s->serverID);
      PutU64(hdr + 8, pid);
      // The body is sealed before the header is encrypted, because the nonce is taken from the
      // plain header, as the client will see it after decrypting.
      s->seal->Seal(body, hdr + 4, {body, bodyLen});
      std::lock_guard g(self->mu_);
      self->replyBlock_->Encrypt(hdr);
      total = 16 + bodyLen + crypto::kTagSize;
    }
  }
  // Both locks are released by now, so a slow send does not hold up other datagrams.
  auto w = co_await sock->WriteTo(out.Bytes().first(total), to);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

}  // namespace

Result<ServicePtr> New2022Service(std::string_view method, std::string_view password, std::chrono::seconds udpTimeout,
                                  std::chrono::seconds handshakeTimeout, HandlerPtr handler) {
  auto k = Parse2022Key(method, password);
  if (!k) return Fail(k.error());
  if (k->ipsks.size() > 1) return Fail("shadowsocks 2022: a server takes one identity key at most");
  std::unique_ptr<crypto::AESBlock> block, replyBlock;
  crypto::AEADPtr pskAEAD;
  if (k->xchachaUDP) {
    auto a = crypto::NewAEAD(crypto::AEADKind::XChaCha20Poly1305, k->psk);
    if (!a) return Fail(a.error());
    pskAEAD = std::move(*a);
  } else {
    // With an identity key, requests' separate headers are encrypted under that key, while reply
    // headers use the user's PSK; without one, both use the PSK.
    auto b = crypto::NewAESBlock(k->ipsks.empty() ? k->psk : k->ipsks.front());
    auto r = crypto::NewAESBlock(k->psk);
    if (!b || !r) return Fail("shadowsocks 2022: bad psk");
    block = std::move(*b);
    replyBlock = std::move(*r);
  }
  auto s =
      std::make_shared<service2022>(std::make_shared<const key2022>(std::move(*k)), udpTimeout, handshakeTimeout,
                                    std::move(handler), std::move(block), std::move(replyBlock), std::move(pskAEAD));
  s->self_ = s;
  return s;
}

}  // namespace core::transport::shadowsocks::method
