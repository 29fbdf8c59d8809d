/*
 * Carries a byte stream inside a single HTTP/2 POST, framing each write as one gRPC message and
 * unwrapping the server's messages on read. TransportWrap supplies the connections (dial, TLS
 * handshake, check for h2); GunConn runs the tunnel, with initRequest opening the stream in a task
 * of its own. Reads and writes may be called before that task gets anywhere: waitFor parks them on
 * changed_ until the stream is open (writes) or the response head is in (reads). Deadlines,
 * CloseWrite and Close that come early are recorded and take effect once the stream exists.
 */
#include "core/transport/gun/gun.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/format/format.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/waitlist.hpp"
#include "core/component/tls/handshake.hpp"

namespace core::transport::gun {

namespace asio = boost::asio;
namespace errors = common::errors;
namespace task = common::task;
namespace tls = component::tls;
using net::Deadline;

namespace {

const http2::Headers& fixedHeaders() {
  static const http2::Headers h{{"content-type", "application/grpc"}, {"user-agent", "grpc-go/1.36.0"}};
  return h;
}

// Seven bits go into each byte: 127 takes 1, 128 takes 2, and the largest 64-bit value takes 10,
// which is what kFrontHeadroom allows for.
size_t varintSize(uint64_t n) {
  size_t v = 1;
  while (n >= 0x80) n >>= 7, ++v;
  return v;
}

// The zero time means no deadline, so it must be ruled out before the comparison, which it would
// otherwise count as long past.
bool expired(Deadline d) { return d != Deadline{} && d <= std::chrono::steady_clock::now(); }

}  // namespace

size_t PutFrameHeader(std::span<uint8_t> out, uint64_t n) {
  const size_t v = varintSize(n);
  // The gRPC length covers the field tag and the varint as well as the payload. For n = 300 the
  // varint has 2 bytes, so the length is 303 and the header reads 00 00 00 01 2F 0A AC 02, 8 bytes
  // in all.
  const uint64_t grpcLen = n + v + 1;
  out[0] = 0x00;
  out[1] = static_cast<uint8_t>(grpcLen >> 24);
  out[2] = static_cast<uint8_t>(grpcLen >> 16);
  out[3] = static_cast<uint8_t>(grpcLen >> 8);
  out[4] = static_cast<uint8_t>(grpcLen);
  out[5] = 0x0A;
  size_t i = 6;
  while (n >= 0x80) {
    out[i++] = static_cast<uint8_t>(n | 0x80);
    n >>= 7;
  }
  out[i++] = static_cast<uint8_t>(n);
  return i;
}

TransportWrap::TransportWrap(DialFunc dial, tls::Config tlsCfg, std::string clientFingerprint)
    : dial_(std::move(dial)), tls_(std::move(tlsCfg)), fingerprint_(std::move(clientFingerprint)) {
  // The callback holds a plain this, so the wrapper must stay at one address for as long as the
  // transport can dial.
  transport_ = std::make_unique<http2::Transport>(
      [this](Context ctx, std::string authority) { return dialTLS(std::move(ctx), std::move(authority)); });
}

net::Addr TransportWrap::LocalAddr() const {
  std::lock_guard l(mu_);
  return local_;
}
net::Addr TransportWrap::RemoteAddr() const {
  std::lock_guard l(mu_);
  return remote_;
}

Task<Result<net::ConnPtr>> TransportWrap::dialTLS(Context ctx, std::string authority) {
  auto raw = co_await dial_(ctx, "tcp", authority);
  if (!raw) co_return Fail(raw.error());
  {
    // Recorded before the handshake, so the addresses are those of the latest successful dial even
    // if TLS then fails. The lock covers readers of the addresses on other threads.
    std::lock_guard l(mu_);
    local_ = (*raw)->LocalAddr();
    remote_ = (*raw)->RemoteAddr();
  }
  // The settings as the transport prepares them: "h2" offered first, the authority's host as
  // the server name when none is set.
  tls::Config cfg = tls_;
  // A list that already names "h2" keeps its own order. The edits go to the local copy, leaving
  // tls_ the same for the next dial.
  if (std::find(cfg.NextProtos.begin(), cfg.NextProtos.end(), "h2") == cfg.NextProtos.end()) {
    cfg.NextProtos.insert(cfg.NextProtos.begin(), "h2");
  }
  if (cfg.ServerName.empty()) {
    auto hp = net::SplitHostPort(authority);
    // "a.test:443" yields "a.test"; an authority that does not split into host and port is used
    // whole.
    cfg.ServerName = hp ? hp->first : authority;
  }
  auto session = co_await tls::HandshakeClient(ctx, *raw, cfg, fingerprint_);
  if (!session) {
    (void)(*raw)->Close();
    co_return Fail(session.error());
  }
  // A completed handshake is not enough: the peer may have settled on another protocol or none,
  // and HTTP/2 frames would mean nothing to it.
  if (auto alpn = http2::RequireH2((*session)->State()); !alpn) {
    (void)(*session)->Close();
    co_return Fail(alpn.error());
  }
  co_return net::ConnPtr(*session);
}

TransportWrapPtr NewHTTP2Client(DialFunc dial, tls::Config tlsCfg, std::string clientFingerprint) {
  return std::make_shared<TransportWrap>(std::move(dial), std::move(tlsCfg), std::move(clientFingerprint));
}

namespace {

class GunConn final : public net::Conn, public net::ExtendedWriter, public std::enable_shared_from_this<GunConn> {
 public:
  GunConn(TransportWrapPtr t, Config cfg, bool ownsTransport)
      : transport_(std::move(t)), cfg_(std::move(cfg)), owns_(ownsTransport), ex_(task::NewStrand()) {}
  ~GunConn() override { shut(); }

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() { task::Spawn(ex_, initRequest(shared_from_this()), "gun request"); }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    const size_t n = buf.size();
    auto b = net::HeadroomBuffer::Make(kFrontHeadroom, n);
    if (n > 0) std::memcpy(b.Bytes().data(), buf.data(), n);
    co_return co_await WriteBuffer(std::move(b));
  }

  size_t FrontHeadroom() const override { return kFrontHeadroom; }

  Task<Result<size_t>> WriteBuffer(net::HeadroomBuffer b) override {
    auto self = shared_from_this();
    const size_t n = b.Size();
    std::array<uint8_t, kFrontHeadroom> head{};
    const size_t h = PutFrameHeader(head, n);
    // The header's length varies with n, so it is built aside and exactly h bytes are claimed,
    // leaving it flush against the payload. Header and payload then go out in one stream write.
    auto front = b.Prepend(h);
    if (front.empty()) co_return Fail("gun: buffer without head room");
    std::memcpy(front.data(), head.data(), h);
    // Waits for the open stream and not for the response head, so data can flow before the server
    // has answered.
    auto st = co_await waitFor(false);
    if (!st) co_return Fail(st.error());
    auto w = co_await (*st)->Write(b.Bytes());
    if (!w) co_return Fail(closed_.load() ? ErrClosedPipe() : w.error());
    // Reports the payload size; counting the header would tell the caller that more was written
    // than it passed in.
    co_return n;
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Keeps the connection, and with it the stream behind the raw pointer from waitFor, alive
    // across the suspensions below.
    auto self = shared_from_this();
    if (buf.empty()) co_return size_t{0};
    auto st = co_await waitFor(true);
    if (!st) co_return Fail(st.error());
    http2::Stream& s = **st;
    for (;;) {
      if (remain_ > 0) {
        // Never reads past the current message: with 10 bytes left and a 4-byte buffer, successive
        // calls return 4, 4 and 2.
        const size_t want = std::min<uint64_t>(buf.size(), remain_);
        auto n = co_await readFull(s, buf.first(want));
        remain_ -= n.first;
        // Bytes already received are delivered first, and the error that cut the read short is not
        // returned with them.
        if (n.first > 0) co_return n.first;
        co_return Fail(fail(*n.second));
      }
      // A new message: 5 bytes of gRPC header and the field tag, unexamined, then the length.
      uint8_t skip[6];
      // An end of stream before the first of these bytes is a clean ErrEOF; after some of them it
      // is ErrUnexpectedEOF.
      if (auto n = co_await readFull(s, skip); n.second) co_return Fail(fail(*n.second));
      uint64_t p = 0;
      int shift = 0;
      for (;;) {
        uint8_t byte;
        auto n = co_await readFull(s, {&byte, 1});
        if (n.second) co_return Fail(fail(*n.second == errors::ErrEOF ? Error("invalid length") : *n.second));
        // The tenth byte lands at shift 63, where a single bit of the 64 remains, so a value above
        // 1 would overflow; an eleventh byte is refused outright.
        if (shift > 63 || (shift == 63 && (byte & 0x7F) > 1)) co_return Fail("invalid length");
        // Low groups come first: AC 02 gives 44 + (2 << 7) = 300.
        p |= uint64_t(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80)) break;
      }
      // A zero length leaves remain_ at 0, so the loop goes on to the next message and an empty
      // one does not surface as a zero-byte read.
      remain_ = p;
    }
  }

  Status Close() override {
    // The flag is set before shut takes the mutex. Either shut finds the stream and resets it, or
    // initRequest stores the stream later, sees the flag and resets it there.
    if (closed_.exchange(true)) return {};
    shut();
    return {};
  }
  Status CloseWrite() override {
    std::lock_guard l(changed_.Mutex());
    if (stream_) return stream_->CloseWrite();
    // No stream yet: initRequest ends the body as soon as it has one.
    endWrite_ = true;
    return {};
  }
  net::Addr LocalAddr() const override { return transport_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return transport_->RemoteAddr(); }
  Status SetDeadline(Deadline t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Status SetReadDeadline(Deadline t) override { return setDeadline(t, true); }
  Status SetWriteDeadline(Deadline t) override { return setDeadline(t, false); }
  task::Executor GetExecutor() const override { return ex_; }

 private:
  // Reads as the closed pipe's error and is ErrClosed, as every closed connection's is.
  static Error ErrClosedPipe() {
    static const Error e = WrapAs(Error::Sentinel("io: read/write on closed pipe"), errors::ErrClosed);
    return e;
  }
  // Closing resets the stream, so a pending read fails with some stream error; the caller should
  // see ErrClosed instead.
  Error fail(const Error& e) const { return closed_.load() ? errors::ErrClosed : e; }

  Status setDeadline(Deadline t, bool read) {
    std::lock_guard l(changed_.Mutex());
    (read ? readDeadline_ : writeDeadline_) = t;
    // The wait for the response head belongs to the request, not to a read: the read
    // deadline reaches the stream only once the head is in.
    if (stream_ && !read) stream_->SetWriteDeadline(t);
    if (stream_ && read && headDone_) stream_->SetReadDeadline(t);
    // Waiters sleep until the limit they computed earlier and must wake to take up the new one.
    changed_.WakeAll();
    return {};
  }

  // Reads exactly out.size() bytes through the 4096-byte buffer: the count, and the error
  // that stopped it short.
  Task<std::pair<size_t, std::optional<Error>>> readFull(http2::Stream& s, std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
      if (r_ == w_) {
        // With the buffer drained and at least 4096 bytes still wanted, data goes straight to the
        // caller and saves a copy. Shorter remainders fill the buffer, so the small header reads
        // do not each cost a stream read.
        if (out.size() - got >= buf_.size()) {
          auto n = co_await s.Read(out.subspan(got));
          if (!n)
            co_return std::pair{
                got,
                std::optional<Error>(got > 0 && n.error() == errors::ErrEOF ? errors::ErrUnexpectedEOF : n.error())};
          got += *n;
          continue;
        }
        auto n = co_await s.Read(buf_);
        if (!n)
          co_return std::pair{
              got, std::optional<Error>(got > 0 && n.error() == errors::ErrEOF ? errors::ErrUnexpectedEOF : n.error())};
        r_ = 0;
        w_ = *n;
      }
      const size_t k = std::min(w_ - r_, out.size() - got);
      std::memcpy(out.data() + got, buf_.data() + r_, k);
      r_ += k;
      got += k;
    }
    co_return std::pair{got, std::optional<Error>()};
  }

  // The stream once it is open (for writes) or once its response head is in (for reads).
  Task<Result<http2::Stream*>> waitFor(bool head) {
    auto cs = co_await asio::this_coro::cancellation_state;
    std::unique_lock lk(changed_.Mutex());
    for (;;) {
      if (closed_.load()) co_return Fail(head ? errors::ErrClosed : ErrClosedPipe());
      // Must precede the readiness test: a failed response head sets both err_ and headDone_.
      if (err_) co_return Fail(*err_);
      if (head ? headDone_ : stream_ != nullptr) co_return stream_.get();
      const Deadline d = head ? readDeadline_ : writeDeadline_;
      // Checked after readiness, so a deadline fails the wait only while there is something to
      // wait for; later the stream enforces its own.
      if (expired(d)) co_return Fail(errors::ErrTimeout);
      if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::ErrCanceled);
      auto limit = d == Deadline{} ? std::nullopt : std::optional<task::TimePoint>(d);
      (void)co_await changed_.Wait(lk, limit, asio::as_tuple(asio::use_awaitable));
      // Wait comes back with the mutex released. Its result is ignored because the loop tests
      // every condition afresh, whatever caused the wake-up.
      lk.lock();
    }
  }

  // Takes a shared_ptr so that the connection outlives the request task even when the caller drops
  // it early.
  static Task<void> initRequest(std::shared_ptr<GunConn> self) {
    const std::string service = self->cfg_.ServiceName.empty() ? "GunService" : self->cfg_.ServiceName;
    http2::Request req;
    req.Method = "POST";
    req.Scheme = "https";
    req.Authority = self->cfg_.Host;
    req.Path = "/" + service + "/Tun";
    req.Header = fixedHeaders();
    const Context bg = Context::Background();
    auto st = co_await self->transport_->Transport().RoundTrip(bg, req);
    http2::Stream* s = nullptr;
    {
      std::lock_guard l(self->changed_.Mutex());
      if (!st) {
        self->err_ = st.error();
      } else {
        self->stream_ = std::move(*st);
        s = self->stream_.get();
        // Catches up with what was called before the stream existed. Sharing one critical section
        // with the assignment to stream_ means no setter can slip in between and be lost.
        s->SetWriteDeadline(self->writeDeadline_);
        if (self->endWrite_) (void)s->CloseWrite();
        if (self->closed_.load()) s->Reset();
      }
      self->changed_.WakeAll();
    }
    if (!s) co_return;
    // Awaited without the mutex, since writes, deadlines and Close must get through while the
    // server has yet to answer.
    auto head = co_await s->Head();
    std::lock_guard l(self->changed_.Mutex());
    if (!head) self->err_ = head.error();
    self->headDone_ = true;
    // Uses the deadline as it stands now, including changes made during the wait for the head.
    s->SetReadDeadline(self->readDeadline_);
    self->changed_.WakeAll();
  }

  // Ends the request body and drops the response; a one-off transport goes with the tunnel.
  void shut() {
    {
      std::lock_guard l(changed_.Mutex());
      if (stream_) {
        (void)stream_->CloseWrite();
        stream_->Reset();
      }
      changed_.WakeAll();
    }
    // Follows the reset, so that this tunnel's stream no longer occupies the connection. A shared
    // transport is left alone because other tunnels may be using it.
    if (owns_) transport_->Transport().CloseIdleConnections();
  }

  TransportWrapPtr transport_;
  Config cfg_;
  bool owns_;
  task::Strand ex_;
  // Atomic because fail and WriteBuffer read it without the mutex.
  std::atomic<bool> closed_{false};
  mutable task::WaitList changed_;  // its mutex guards the members below
  http2::StreamPtr stream_;
  bool headDone_ = false;
  bool endWrite_ = false;
  std::optional<Error> err_;
  Deadline readDeadline_{}, writeDeadline_{};
  // Read state: one reader at a time.
  uint64_t remain_ = 0;
  std::array<uint8_t, 4096> buf_{};
  // The unread bytes are buf_[r_, w_); equal values mean the buffer is empty.
  size_t r_ = 0, w_ = 0;
};

}  // namespace

net::ConnPtr StreamGunWithTransport(TransportWrapPtr t, Config cfg) {
  auto c = std::make_shared<GunConn>(std::move(t), std::move(cfg), false);
  c->Start();
  return c;
}

net::ConnPtr StreamGunWithConn(net::ConnPtr conn, tls::Config tlsCfg, Config cfg) {
  // The open stream serves the first dial; a transport that wants another connection fails.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The flag sits behind a shared_ptr because std::function needs a copyable callable and an
  // atomic is not one. The coroutine reads its captures from the closure, which lives on in the
  // transport's dial_.
  DialFunc dial = [conn, once](Context, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    if (once->exchange(true)) co_return Fail("gun: the connection was already used");
    co_return conn;
  };
  // Has to come before the next line, which moves cfg away.
  auto t = NewHTTP2Client(std::move(dial), std::move(tlsCfg), cfg.ClientFingerprint);
  auto c = std::make_shared<GunConn>(std::move(t), std::move(cfg), true);
  c->Start();
  return c;
}

}  // namespace core::transport::gun
