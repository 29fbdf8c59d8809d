/*
 * Accepts VMess connections: HandleConn authenticates the request header, refuses a recently used
 * body key and IV, answers, and hands the body on as a stream, a packet session or a mux.
 * authenticate tries the first 16 bytes as an AEAD auth id under the users' keys, then looks them
 * up in a table of legacy HMACs computed ahead for the seconds around now. That table is filled
 * only between Start and Close. UpdateUsers swaps in a whole new list, so a running handshake
 * keeps the snapshot it took. Shared mutable state sits in State under one mutex, which is
 * released before each co_await.
 */
#include "core/transport/vmess/server.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/common/crypto/cipher.hpp"
#include "core/common/crypto/hash.hpp"
#include "core/common/format/format.hpp"
#include "core/transport/vmess/writelock.hpp"
#include "core/transport/vmess/conn.hpp"
#include "core/transport/vmess/mux.hpp"
#include "core/transport/vmess/packetaddr.hpp"
#include "core/transport/vmess/xudp.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::transport::vmess {

namespace crypto = common::crypto;

namespace {

// Both ends are inclusive: an AEAD request made at 1000 passes on clocks from 880 to 1120. It is
// also the rotation period of recentSet.
constexpr int64_t kWindow = 120;        // seconds either side of the server's clock
constexpr int64_t kLegacyRefresh = 10;  // seconds between legacy table refreshes

struct UserEntry {
  std::string name;
  ID id;
  Key16 cmdKey;
  Key16 authKey;
  std::vector<ID> ids;  // the primary id, then the alter ids
};

using AuthValue = std::array<uint8_t, 16>;
using SessionPair = std::array<uint8_t, 32>;

// Values seen within the last two periods: rotating generations keep it bounded by the rate of
// valid requests, and every value stays at least one period.
template <class T>
class recentSet {
 public:
  // True when v was new (and is now kept).
  bool Insert(const T& v, int64_t now) {
    // Rotation happens only on insertion. With rotated_ at 1000, a value added at 1100 moves to
    // prev_ if the next insert comes at 1120, and an insert at 1240 drops it.
    if (now - rotated_ >= kWindow) {
      prev_ = std::move(cur_);
      // A moved-from set has unspecified contents, so it is cleared before reuse.
      cur_.clear();
      rotated_ = now;
    }
    if (prev_.contains(v) || cur_.contains(v)) return false;
    cur_.insert(v);
    return true;
  }

 private:
  std::set<T> cur_, prev_;
  int64_t rotated_ = 0;
};

// user is an index into the list the table was built from, so the table must be emptied whenever
// that list changes. tainted marks a value whose command failed to decode.
struct legacyHit {
  size_t user;
  int64_t ts;
  bool tainted = false;
};

}  // namespace

struct Server::State {
  HandlerPtr handler;
  ServerOptions opt;
  std::shared_ptr<XUDPSessions> xudp;
  size_t drain = 0;
  // Guards the fields below it; those above are set in the constructor and only read afterwards.
  // HandleConn calls opt.Clock while holding it, so a Clock must not call Start, Close or
  // UpdateUsers.
  std::mutex mu;
  std::shared_ptr<const std::vector<UserEntry>> users = std::make_shared<std::vector<UserEntry>>();
  recentSet<AuthValue> seen;
  recentSet<SessionPair> sessions;
  bool started = false;
  std::map<AuthValue, legacyHit> legacy;
  int64_t legacyAt = INT64_MIN;  // the clock second the table was built for

  int64_t now() const { return opt.Clock ? opt.Clock() : static_cast<int64_t>(std::time(nullptr)); }

  // Adds one entry per id and second, with from and to included, keyed by the HMAC of the second
  // as eight big-endian bytes. try_emplace keeps an existing entry, so the first user in the list
  // wins an id that two share. A full window costs 241 digests per id.
  void addLegacy(const std::vector<UserEntry>& us, int64_t from, int64_t to) {
    for (int64_t ts = from; ts <= to; ++ts) {
      uint8_t t[8];
      for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(static_cast<uint64_t>(ts) >> (56 - 8 * i));
      for (size_t u = 0; u < us.size(); ++u) {
        for (const auto& id : us[u].ids) legacy.try_emplace(crypto::HMACMD5(id, t), legacyHit{u, ts});
      }
    }
  }

  // Brings the legacy table to the window around now (called under mu).
  void refreshLegacy(int64_t t) {
    if (!started) return;
    // legacyAt is tested first because subtracting INT64_MIN would overflow. Both directions
    // count, since the clock may step back: a table built at 1000 serves from 991 to 1009.
    if (legacyAt != INT64_MIN && t - legacyAt < kLegacyRefresh && legacyAt - t < kLegacyRefresh) return;
    const auto& us = *users;
    std::erase_if(legacy, [&](const auto& kv) { return kv.second.ts < t - kWindow || kv.second.ts > t + kWindow; });
    // Computes only the seconds not already held. With legacyAt 1000 and t 1015, entries before
    // 895 are gone and 1121 to 1135 are added; with t 985, 865 to 879 are added. More than 240
    // seconds apart, the two windows share nothing and the whole table is built.
    if (legacyAt == INT64_MIN || std::abs(t - legacyAt) > 2 * kWindow) {
      addLegacy(us, t - kWindow, t + kWindow);
    } else if (t > legacyAt) {
      addLegacy(us, legacyAt + kWindow + 1, t + kWindow);
    } else {
      addLegacy(us, t - kWindow, legacyAt - kWindow - 1);
    }
    legacyAt = t;
  }
};

Server::Server(HandlerPtr handler, ServerOptions options) : s_(std::make_shared<State>()) {
  s_->handler = std::move(handler);
  s_->opt = std::move(options);
  s_->xudp = std::make_shared<XUDPSessions>(s_->opt.XUDPLinger);
  uint8_t r[2] = {0, 0};
  (void)crypto::RandBytes(r);
  size_t span = s_->opt.DrainMax > s_->opt.DrainMin ? s_->opt.DrainMax - s_->opt.DrainMin : 1;
  // Chosen once per server, from DrainMin up to but not including DrainMax: random bytes 1 and 2
  // give 258, which adds 8 for a span of 50. If DrainMax is not above DrainMin, the span of 1
  // gives DrainMin and avoids a modulo by zero.
  s_->drain = s_->opt.DrainMin + (size_t{r[0]} << 8 | r[1]) % span;
}

Server::~Server() = default;

// The lists are matched by index and uuids sets the count: a missing name becomes empty, a missing
// or negative alter count 0. Everything is derived before the lock is taken, so a bad uuid leaves
// the current users in place.
Status Server::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                           const std::vector<int>& alterIds) {
  auto us = std::make_shared<std::vector<UserEntry>>();
  for (size_t i = 0; i < uuids.size(); ++i) {
    auto id = ParseUserID(uuids[i]);
    if (!id) return Fail(Errorf("vmess: user %d: %s", i, id.error().Message()));
    UserEntry e;
    e.name = i < names.size() ? names[i] : "";
    e.id = *id;
    e.cmdKey = CmdKey(*id);
    e.authKey = AuthIDKey(e.cmdKey);
    e.ids.push_back(*id);
    int alter = i < alterIds.size() ? std::max(alterIds[i], 0) : 0;
    auto alt = AlterIDs(*id, static_cast<size_t>(alter));
    e.ids.insert(e.ids.end(), alt.begin(), alt.end());
    us->push_back(std::move(e));
  }
  std::lock_guard l(s_->mu);
  s_->users = std::move(us);
  // The hits index the old list; INT64_MIN makes the next refresh build the whole window.
  s_->legacy.clear();
  s_->legacyAt = INT64_MIN;
  return Status{};
}

// Only refreshLegacy looks at started, so AEAD requests do not depend on this call.
Status Server::Start() {
  std::lock_guard l(s_->mu);
  s_->started = true;
  return Status{};
}

Status Server::Close() {
  std::lock_guard l(s_->mu);
  s_->started = false;
  s_->legacy.clear();
  s_->legacyAt = INT64_MIN;
  return Status{};
}

namespace {

// What authentication established.
struct accepted {
  RequestHeader header;
  bool aead = true;
  Key16 cmdKey{};
};

// Reads on and drops bytes until limit have arrived, the peer stops or the time runs out.
Task<void> drain(net::Conn& c, size_t limit, std::chrono::milliseconds timeout) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  // The deadline is one fixed moment, so a slow sender cannot push it back by sending more.
  std::array<uint8_t, 512> sink;
  size_t got = 0;
  while (got < limit) {
    auto n = co_await c.Read(std::span(sink).first(std::min(sink.size(), limit - got)));
    if (!n) break;
    got += *n;
  }
}

// Read failures keep their own error, while a header that fails a check gives ErrAuth. owner and u
// point into the users snapshot, which must stay in scope across the reads because UpdateUsers may
// replace the list meanwhile.
Task<Result<accepted>> authenticate(std::shared_ptr<Server::State> s, net::Conn& c) {
  AuthValue first;
  if (auto r = co_await net::ReadFull(c, first); !r) co_return Fail(r.error());
  int64_t now = s->now();
  std::shared_ptr<const std::vector<UserEntry>> users;
  {
    std::lock_guard l(s->mu);
    users = s->users;
  }
  // AEAD: the first user whose key opens the auth id with a good CRC owns the request.
  const UserEntry* owner = nullptr;
  std::optional<int64_t> ts;
  for (const auto& u : *users) {
    ts = OpenAuthIDWithKey(u.authKey, first);
    if (ts) {
      owner = &u;
      break;
    }
  }
  if (owner) {
    if (*ts < now - kWindow || *ts > now + kWindow) co_return Fail(ErrAuth);
    {
      std::lock_guard l(s->mu);
      // Runs after the time check, so an expired id takes no room, and before further reads, so a
      // second connection with the same id fails even while the first is still sending.
      if (!s->seen.Insert(first, now)) co_return Fail(ErrAuth);
    }
    // The nonce follows the sealed length but is needed to open it, so both are read together. A
    // length of 57 then means 73 more bytes, 16 of them the tag.
    uint8_t lenAndNonce[18 + 8];
    if (auto r = co_await net::ReadFull(c, lenAndNonce); !r) co_return Fail(r.error());
    std::span<const uint8_t, 8> nonce(lenAndNonce + 18, 8);
    auto len = OpenAEADLength(owner->cmdKey, first, nonce, std::span<const uint8_t>(lenAndNonce, 18));
    if (!len) co_return Fail(ErrAuth);
    std::vector<uint8_t> sealed(size_t{*len} + 16);
    if (auto r = co_await net::ReadFull(c, sealed); !r) co_return Fail(r.error());
    auto cmd = OpenAEADCommand(owner->cmdKey, first, nonce, sealed);
    if (!cmd) co_return Fail(ErrAuth);
    auto h = DecodeCommand(*cmd);
    if (!h) co_return Fail(ErrAuth);
    co_return accepted{std::move(*h), true, owner->cmdKey};
  }

  // Legacy: the auth value names a user id and the second it was made for.
  std::optional<legacyHit> hit;
  {
    std::lock_guard l(s->mu);
    s->refreshLegacy(now);
    auto it = s->legacy.find(first);
    if (it != s->legacy.end() && !it->second.tainted && it->second.user < users->size()) hit = it->second;
  }
  if (!hit) co_return Fail(ErrAuth);
  const UserEntry& u = (*users)[hit->user];
  auto cfb = crypto::NewStream(crypto::StreamKind::AESCFB, u.cmdKey, LegacyCommandIV(hit->ts), false);
  if (!cfb) co_return Fail(cfb.error());
  // No length field: decrypt the section piece by piece until its length is known.
  std::vector<uint8_t> cmd(38);
  if (auto r = co_await net::ReadFull(c, cmd); !r) co_return Fail(r.error());
  (*cfb)->XORKeyStream(cmd.data(), cmd.data(), cmd.size());
  for (;;) {
    size_t n = CommandLength(cmd);
    if (n == SIZE_MAX) break;
    // While the length is unknown, 38 bytes grow to 41 and then by one at a time, because reading
    // past the section would swallow the start of the body. The one CFB stream carries its state
    // from piece to piece.
    size_t want = n == 0 ? cmd.size() + (cmd.size() < 41 ? 41 - cmd.size() : 1) : n;
    if (want == cmd.size()) break;
    size_t have = cmd.size();
    cmd.resize(want);
    if (auto r = co_await net::ReadFull(c, std::span(cmd).subspan(have)); !r) co_return Fail(r.error());
    (*cfb)->XORKeyStream(cmd.data() + have, cmd.data() + have, want - have);
  }
  auto h = DecodeCommand(cmd);
  if (!h) {
    std::lock_guard l(s->mu);
    // Looked up again because the lock was released during the reads and the entry may be gone.
    // While it stays, the value is refused before its command is read.
    if (auto it = s->legacy.find(first); it != s->legacy.end()) it->second.tainted = true;
    co_return Fail(ErrAuth);
  }
  co_return accepted{std::move(*h), false, u.cmdKey};
}

// The datagrams of a plain UDP request: one per chunk, all to the request's destination.
class udpSession final : public PacketSession {
 public:
  udpSession(std::shared_ptr<BodyConn> c, socks5::Addr target) : c_(std::move(c)), target_(target) {}
  Task<Result<std::pair<size_t, socks5::Addr>>> ReadPacket(std::span<uint8_t> buf) override {
    auto n = co_await c_->Read(buf);
    if (!n) co_return Fail(n.error());
    co_return std::pair{*n, target_};
  }
  // The address is ignored, as the request has a single destination. The lock is held across the
  // write so that concurrent packets do not interleave in the body.
  Task<Result<size_t>> WritePacket(std::span<const uint8_t> b, net::AddrPort) override {
    co_await lock_.Lock();
    WriteLockGuard g{lock_};
    co_return co_await c_->Write(b);
  }
  Status Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }

 private:
  std::shared_ptr<BodyConn> c_;
  socks5::Addr target_;
  WriteLock lock_;
};

// Packet-address datagrams: each names its own destination.
class packetAddrSession final : public PacketSession {
 public:
  // Members are initialised in declaration order, so pc_ gets its copy of c before c_ moves it
  // away. Declaring c_ first would pass on a null pointer.
  explicit packetAddrSession(net::ConnPtr c) : pc_(NewPacketAddrConn(c)), c_(std::move(c)) {}
  Task<Result<std::pair<size_t, socks5::Addr>>> ReadPacket(std::span<uint8_t> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return std::pair{r->first, socks5::ParseAddrToSocksAddr(r->second)};
  }
  Task<Result<size_t>> WritePacket(std::span<const uint8_t> b, net::AddrPort from) override {
    co_await lock_.Lock();
    WriteLockGuard g{lock_};
    co_return co_await pc_->WriteTo(b, from);
  }
  Status Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;
  net::ConnPtr c_;
  WriteLock lock_;
};

// The bytes are type, host length, then host. Comparing lengths first keeps memcmp inside both
// buffers. Case matters and the port does not.
bool hostIs(const socks5::Addr& a, std::string_view host) {
  if (a.Type() != socks5::AtypDomainName) return false;
  auto b = a.Bytes();
  return b[1] == host.size() && std::memcmp(b.data() + 2, host.data(), host.size()) == 0;
}

}  // namespace

Task<Status> Server::HandleConn(Context ctx, net::ConnPtr conn, net::Addr source) {
  // This copy keeps the state alive across suspensions, even if the Server is destroyed meanwhile.
  auto s = s_;
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + s->opt.HandshakeTimeout);
  auto a = co_await authenticate(s, *conn);
  if (!a) {
    // Nothing is written back: a prober learns neither the reason nor where the header ended.
    co_await drain(*conn, s->drain, s->opt.DrainTimeout);
    (void)conn->Close();
    co_return Fail(a.error());
  }
  (void)conn->SetReadDeadline({});
  RequestHeader& h = a->header;
  if (h.Security != SecurityAES128CFB && h.Security != SecurityAES128GCM && h.Security != SecurityChaCha20Poly1305 &&
      h.Security != SecurityNone && h.Security != SecurityZero) {
    (void)conn->Close();
    co_return Fail(Errorf("vmess: unknown security type: %d", h.Security));
  }
  if (h.Command != CommandTCP && h.Command != CommandUDP && h.Command != CommandMux) {
    (void)conn->Close();
    co_return Fail(Errorf("vmess: unknown command: %d", h.Command));
  }
  {
    SessionPair pair;
    std::copy(h.BodyKey.begin(), h.BodyKey.end(), pair.begin());
    std::copy(h.BodyIV.begin(), h.BodyIV.end(), pair.begin() + 16);
    std::lock_guard l(s->mu);
    // Checked before the response is written, so a repeated key and IV pair gets no answer.
    if (!s->sessions.Insert(pair, s->now())) {
      (void)conn->Close();
      co_return Fail(Wrap(ErrAuth, "vmess: duplicated session id"));
    }
  }

  // The response header goes out at once; a legacy one is CFB that security 1 continues.
  auto [respKey, respIV] = ResponseKeys(h.BodyKey, h.BodyIV, a->aead);
  uint8_t header[4] = {h.ResponseAuth, 0, 0, 0};
  std::vector<uint8_t> wire;
  BodyParams out{h.Security, h.Options, respKey, respIV, nullptr};
  if (a->aead) {
    wire = SealAEADResponse(respKey, respIV, header);
  } else {
    auto cfb = crypto::NewStream(crypto::StreamKind::AESCFB, respKey, respIV, true);
    if (!cfb) co_return Fail(cfb.error());
    wire.assign(header, header + 4);
    (*cfb)->XORKeyStream(wire.data(), wire.data(), wire.size());
    // The stream has already advanced over the four header bytes. A new one from the same key and
    // IV would be out of step with the peer.
    if (h.Security == SecurityAES128CFB) out.ContinueCFB = std::move(*cfb);
  }
  if (auto w = co_await conn->Write(wire); !w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  bool datagram = h.Command == CommandUDP;
  // The request's own key and IV decrypt what arrives; the derived response pair in out encrypts
  // what is sent.
  auto reader = std::make_unique<BodyReader>(BodyParams{h.Security, h.Options, h.BodyKey, h.BodyIV, nullptr});
  auto writer = std::make_unique<BodyWriter>(std::move(out));
  auto body = std::make_shared<BodyConn>(conn, std::move(reader), std::move(writer), datagram);

  // Comes before any use of Target as a destination, since a Mux command carries none.
  if (h.Command == CommandMux || (h.Command == CommandTCP && hostIs(h.Target, MuxCoolHost))) {
    co_return co_await ServeMux(ctx, body, source, s->handler, s->xudp, a->cmdKey);
  }
  if (h.Command == CommandUDP) {
    PacketSessionPtr session;
    if (hostIs(h.Target, PacketAddrHost)) {
      session = std::make_shared<packetAddrSession>(body);
    } else {
      session = std::make_shared<udpSession>(body, h.Target);
    }
    co_return co_await s->handler->NewPacketConnection(ctx, session, source);
  }
  co_return co_await s->handler->NewConnection(ctx, body, source, h.Target);
}

}  // namespace core::transport::vmess
