#include "core/dns/doh_transport.hpp"

#include <mutex>
#include <variant>

#include "core/common/format/format.hpp"
#include "core/common/task/mutex.hpp"
#include "core/component/http/http.hpp"
#include "core/transport/http2/client.hpp"

namespace core::dns {

namespace errors = common::errors;
namespace net = common::net;
namespace http = component::http;
namespace http2 = transport::http2;
using Clock = std::chrono::steady_clock;

namespace {

// Idle limits of the one HTTP/2 connection: after kPingAfter without a reply it must answer
// a ping before it carries another query; after kIdleClose it is replaced unasked.
constexpr auto kPingAfter = std::chrono::seconds(30);
constexpr auto kPingTimeout = std::chrono::seconds(5);
constexpr auto kIdleClose = std::chrono::seconds(300);

// Reads a whole body of at most kMaxDoHBody bytes through read (ErrEOF at its end).
template <class ReadFn>
Task<Result<std::string>> readCapped(ReadFn read) {
  std::string out;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await read(std::span<uint8_t>(buf));
    if (!n) {
      if (n.error() == errors::ErrEOF) co_return out;
      co_return Fail(n.error());
    }
    if (*n > kMaxDoHBody - out.size()) co_return Fail("response body too large");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

class httpTransport final : public DoHTransport, public std::enable_shared_from_this<httpTransport> {
 public:
  httpTransport(TLSDialFunc dialTLS, std::chrono::nanoseconds timeout)
      : dialTLS_(std::move(dialTLS)), timeout_(timeout) {}

  ~httpTransport() override {
    if (h2_) (void)h2_->Close();
    if (idleH1_) (void)idleH1_->Close();
  }

  bool IsHTTP3() const override { return false; }

  // The connections end with the transport itself, once no exchange holds it any more.
  Status Close() override { return {}; }

  Task<Result<DoHResponse>> RoundTrip(Context ctx, DoHRequest req) override {
    auto self = shared_from_this();
    auto [tctx, cancel] = Context::WithTimeout(ctx, timeout_);
    auto op = roundTrip(tctx, std::move(req));
    auto r = co_await common::task::WithContext(tctx, std::move(op));
    const bool ownLimit = !r && tctx.Err() && !ctx.Err();
    cancel();
    if (ownLimit) co_return Fail(Errorf("request timed out: %w", errors::ErrTimeout));
    co_return r;
  }

 private:
  // An HTTP/1.1 connection: a new one, or the idle one that an earlier reply left open.
  struct h1Conn {
    net::ConnPtr conn;
    bool reused = false;
  };
  // A kept HTTP/2 connection, or an HTTP/1.1 connection for one request.
  using Carrier = std::variant<http2::ClientConnPtr, h1Conn>;

  std::optional<h1Conn> takeIdleH1() {
    std::lock_guard l(mu_);
    if (!idleH1_) return std::nullopt;
    net::ConnPtr c = std::exchange(idleH1_, nullptr);
    if (Clock::now() - idleSince_ >= kIdleClose) {
      (void)c->Close();
      return std::nullopt;
    }
    return h1Conn{c, true};
  }

  // Keeps conn as the one idle HTTP/1.1 connection (a second one is closed).
  void keepIdleH1(net::ConnPtr conn) {
    std::lock_guard l(mu_);
    if (idleH1_) {
      (void)conn->Close();
      return;
    }
    idleH1_ = std::move(conn);
    idleSince_ = Clock::now();
  }

  http2::ClientConnPtr keptConn(bool& needsPing) {
    std::lock_guard l(mu_);
    if (!h2_) return nullptr;
    const auto idle = Clock::now() - lastReply_;
    if (h2_->Closed() || !h2_->CanTakeNewRequest() || idle >= kIdleClose) {
      (void)h2_->Close();
      h2_.reset();
      return nullptr;
    }
    needsPing = idle >= kPingAfter;
    return h2_;
  }

  void forget(const http2::ClientConnPtr& cc) {
    std::lock_guard l(mu_);
    if (h2_ == cc) h2_.reset();
    (void)cc->Close();
  }

  Task<Result<http2::ClientConnPtr>> healthy(Context ctx) {
    bool needsPing = false;
    auto cc = keptConn(needsPing);
    if (!cc || !needsPing) co_return cc;
    auto [pctx, cancel] = Context::WithTimeout(ctx, kPingTimeout);
    auto rtt = co_await cc->Ping(pctx);
    cancel();
    if (rtt) {
      std::lock_guard l(mu_);
      lastReply_ = Clock::now();
      co_return cc;
    }
    forget(cc);
    co_return http2::ClientConnPtr();
  }

  Task<Result<Carrier>> carrier(Context ctx) {
    if (auto idle = takeIdleH1()) co_return Carrier(*idle);
    auto kept = co_await healthy(ctx);
    if (kept && *kept) co_return Carrier(*kept);
    // One dial at a time: a caller that waited here finds the connection the first one made.
    auto held = co_await dialMu_.Lock(ctx.Deadline());
    if (!held) co_return Fail(held.error());
    kept = co_await healthy(ctx);
    if (kept && *kept) co_return Carrier(*kept);
    auto conn = co_await dialTLS_(ctx);
    if (!conn) co_return Fail(conn.error());
    if ((*conn)->State().NegotiatedProtocol != "h2") co_return Carrier(h1Conn{*conn, false});
    auto cc = http2::ClientConn::New(*conn);
    if (!cc) {
      (void)(*conn)->Close();
      co_return Fail(cc.error());
    }
    std::lock_guard l(mu_);
    h2_ = *cc;
    lastReply_ = Clock::now();
    co_return Carrier(*cc);
  }

  Task<Result<DoHResponse>> roundTrip(Context ctx, DoHRequest req) {
    auto c = co_await carrier(ctx);
    if (!c) co_return Fail(c.error());
    if (auto* h2 = std::get_if<http2::ClientConnPtr>(&*c)) co_return co_await overHTTP2(*h2, std::move(req));
    h1Conn h1 = std::get<h1Conn>(*c);
    auto r = co_await overHTTP1(ctx, h1.conn, req);
    if (r || !h1.reused || ctx.Err()) co_return r;
    // The server may have closed the idle connection as the request went out: the GET is
    // asked once more on a connection of its own.
    auto fresh = co_await carrier(ctx);
    if (!fresh) co_return Fail(fresh.error());
    if (auto* h2 = std::get_if<http2::ClientConnPtr>(&*fresh)) co_return co_await overHTTP2(*h2, std::move(req));
    co_return co_await overHTTP1(ctx, std::get<h1Conn>(*fresh).conn, std::move(req));
  }

  Task<Result<DoHResponse>> overHTTP1(Context ctx, net::ConnPtr conn, DoHRequest req) {
    http::Header header;
    for (const auto& [name, value] : req.Header) header[http::CanonicalHeaderKey(name)].push_back(value);
    header["User-Agent"] = {};  // no user agent at all
    auto resp = co_await http::DoOn(ctx, std::move(conn), req.URL, req.Method, std::move(header));
    if (!resp) co_return Fail(resp.error());
    DoHResponse out;
    out.Status = (*resp)->StatusCode;
    http::Response* r = resp->get();
    auto read = [r](std::span<uint8_t> b) { return r->Read(b); };
    out.Body = co_await readCapped(read);
    if (out.Body) {
      if (auto again = (*resp)->Reuse()) keepIdleH1(std::move(*again));
    }
    co_return out;
  }

  Task<Result<DoHResponse>> overHTTP2(http2::ClientConnPtr cc, DoHRequest req) {
    http2::Request h2req{
        .Method = req.Method, .Authority = req.Authority, .Path = req.Path, .Header = req.Header, .Body = false};
    auto st = cc->Open(h2req);
    if (!st) {
      forget(cc);
      co_return Fail(st.error());
    }
    auto head = co_await (*st)->Head();
    if (!head) co_return Fail(head.error());
    DoHResponse out;
    out.Status = head->Status;
    http2::Stream* s = st->get();
    auto read = [s](std::span<uint8_t> b) { return s->Read(b); };
    out.Body = co_await readCapped(read);
    std::lock_guard l(mu_);
    lastReply_ = Clock::now();
    co_return out;
  }

  TLSDialFunc dialTLS_;
  std::chrono::nanoseconds timeout_;
  common::task::AsyncMutex dialMu_;
  std::mutex mu_;  // guards what follows
  http2::ClientConnPtr h2_;
  Clock::time_point lastReply_{};
  net::ConnPtr idleH1_;  // at most one idle HTTP/1.1 connection
  Clock::time_point idleSince_{};
};

}  // namespace

DoHTransportPtr NewHTTPTransport(TLSDialFunc dialTLS, std::chrono::nanoseconds timeout) {
  return std::make_shared<httpTransport>(std::move(dialTLS), timeout);
}

}  // namespace core::dns
