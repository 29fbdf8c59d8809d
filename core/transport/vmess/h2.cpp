#include "core/transport/vmess/h2.hpp"

#include "core/common/net/upstream.hpp"
#include "core/common/task/mutex.hpp"
#include "core/transport/http2/client.hpp"
#include "core/transport/vmess/random.hpp"

namespace core::transport::vmess {

namespace errors = common::errors;
namespace task = common::task;
using common::net::Deadline;
using common::task::Task;

namespace {

// Deadlines are the stream's own (kept here until the request exists): one passing fails the
// pending read or write and leaves the HTTP/2 connection beneath alone.
class H2Conn final : public net::Conn, public net::WithUpstream, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(net::ConnPtr conn, http2::ClientConnPtr cc, H2Config cfg)
      : conn_(std::move(conn)), cc_(std::move(cc)), cfg_(std::move(cfg)) {}
  ~H2Conn() override { (void)cc_->Close(); }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    auto st = co_await establish();
    if (!st) co_return Fail(st.error());
    co_return co_await (*st)->Write(buf);
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    auto st = co_await establish();
    if (!st) co_return Fail(st.error());
    auto n = co_await (*st)->Read(buf);
    if (!n && closed_.load()) co_return Fail(errors::ErrClosed);
    co_return n;
  }

  // Ends the request body and fails a pending read or write at once, then lets the session
  // finish gracefully for a bounded time.
  Status Close() override {
    if (closed_.exchange(true)) return {};
    if (!ready_.load(std::memory_order_acquire)) {
      // No stream to finish (or one still waiting for its head): drop the session now.
      (void)cc_->Close();
      return conn_->Close();
    }
    // Our reads and writes end now; what the session has taken still goes out in the bound.
    stream_->CloseLocal();
    task::Spawn(conn_->GetExecutor(), shutdown(shared_from_this()), "h2 close");
    return {};
  }
  Status CloseWrite() override {
    if (ready_.load(std::memory_order_acquire)) return stream_->CloseWrite();
    return {};
  }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(Deadline t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Status SetReadDeadline(Deadline t) override {
    std::lock_guard l(deadlineMu_);
    readDeadline_ = t;
    if (stream_) stream_->SetReadDeadline(t);
    return {};
  }
  Status SetWriteDeadline(Deadline t) override {
    std::lock_guard l(deadlineMu_);
    writeDeadline_ = t;
    if (stream_) stream_->SetWriteDeadline(t);
    return {};
  }
  task::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::ConnPtr Upstream() const override { return conn_; }
  net::ConnRoles Roles() noexcept override { return net::RolesOf(this); }

 private:
  static Task<void> shutdown(std::shared_ptr<H2Conn> self) {
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kH2ShutdownLimit);
    (void)co_await self->cc_->Shutdown(ctx);
    cancel();
    (void)self->conn_->Close();
  }

  // The request, sent once: its stream after the response head has arrived.
  Task<Result<http2::Stream*>> establish() {
    if (ready_.load(std::memory_order_acquire)) co_return stream_.get();
    auto held = co_await open_.Lock();
    if (!held) co_return Fail(held.error());
    if (ready_.load()) co_return stream_.get();
    if (closed_.load()) co_return Fail(errors::ErrClosed);
    const std::string host = cfg_.Hosts.empty() ? std::string() : cfg_.Hosts[RandIndex(cfg_.Hosts.size())];
    http2::Request req;
    req.Method = "PUT";
    req.Authority = host;
    req.Path = cfg_.Path.empty() ? "/" : cfg_.Path;
    req.Header = {{"accept-encoding", "identity"}, {"user-agent", "Go-http-client/2.0"}};
    auto st = cc_->Open(req);
    if (!st) co_return Fail(st.error());
    {
      std::lock_guard l(deadlineMu_);
      (*st)->SetReadDeadline(readDeadline_);
      (*st)->SetWriteDeadline(writeDeadline_);
    }
    auto head = co_await (*st)->Head();
    if (!head) co_return Fail(head.error());
    std::lock_guard l(deadlineMu_);
    stream_ = std::move(*st);
    ready_.store(true, std::memory_order_release);
    co_return stream_.get();
  }

  net::ConnPtr conn_;
  http2::ClientConnPtr cc_;
  H2Config cfg_;
  task::AsyncMutex open_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> closed_{false};
  std::mutex deadlineMu_;    // guards the deadlines and the setting of stream_
  http2::StreamPtr stream_;  // set once, under open_, before ready_
  Deadline readDeadline_{}, writeDeadline_{};
};

}  // namespace

Result<net::ConnPtr> StreamH2Conn(net::ConnPtr conn, H2Config cfg) {
  auto cc = http2::ClientConn::New(conn);
  if (!cc) return Fail(cc.error());
  return net::ConnPtr(std::make_shared<H2Conn>(std::move(conn), std::move(*cc), std::move(cfg)));
}

}  // namespace core::transport::vmess
