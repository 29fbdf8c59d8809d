/*
 * Puts off a TCP dial until there are bytes to send with it. The first Write passes its buffer
 * through connect to the dial function, and connect stores the result in conn_ and sets dialed_,
 * which wakes waiting Reads. From then on calls are forwarded to that connection. The mutex is
 * released before any dial, read or close, so the state is checked again after a dial.
 */
#include "core/component/dialer/tfo.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace core::component::dialer {

namespace net = common::net;
namespace task = common::task;
namespace errors = common::errors;

tfoConn::tfoConn(Context ctx, task::CancelFunc cancel, DialFn dialFn)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), dialFn_(std::move(dialFn)), ex_(task::NewStrand()) {}

// Ends a dial context that is still open and closes the real connection; after an explicit Close
// this does nothing.
tfoConn::~tfoConn() { (void)Close(); }

Task<Status> tfoConn::connect(std::vector<uint8_t> early) {
  auto c = co_await dialFn_(ctx_, std::move(early));
  // A failed dial leaves dialed_ unset, so a waiting Read goes on waiting for a later Write or the
  // end of the context.
  if (!c) co_return Fail(c.error());
  {
    std::unique_lock lock(mu_);
    if (closed_ || conn_) {
      // Close came while the dial ran (or a second first write raced this one): this
      // connection has no owner.
      const bool closed = closed_;
      // closed_ was copied first because it may be read only under the lock, which must not be
      // held during the Close.
      lock.unlock();
      (void)(*c)->Close();
      co_return Fail(closed ? errors::ErrClosed : Error("tfo: the connection was already made"));
    }
    conn_ = *c;
  }
  // Set after conn_ is stored, so a Read woken by it finds the connection.
  dialed_.Set();
  co_return Status{};
}

// Meant for use before the first Write: connect keeps the first connection and closes a later one.
Task<Status> tfoConn::Dial(std::vector<uint8_t> early) { return connect(std::move(early)); }

Task<Result<size_t>> tfoConn::Read(std::span<uint8_t> buf) {
  using namespace boost::asio::experimental::awaitable_operators;
  net::ConnPtr c;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(errors::ErrClosed);
    c = conn_;
  }
  if (!c) {
    // The first Write makes the connection; Close or the dial's context ending gives up.
    co_await (dialed_.Wait() || ctx_.Wait());
    // Asks the event rather than which wait ended, so a connection made just as the context ended
    // is still used.
    if (!dialed_.IsSet()) co_return Fail(errors::ErrUnexpectedEOF);
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(errors::ErrClosed);
    c = conn_;
  }
  co_return co_await c->Read(buf);
}

Task<Result<size_t>> tfoConn::Write(std::span<const uint8_t> buf) {
  net::ConnPtr c;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(errors::ErrClosed);
    c = conn_;
  }
  if (c) co_return co_await c->Write(buf);
  // The bytes are copied because the dial owns its early data. Let the first Write finish before
  // starting another: two at once would both dial, and the later one to finish fails.
  auto st = co_await connect(std::vector<uint8_t>(buf.begin(), buf.end()));
  if (!st) co_return Fail(st.error());
  co_return buf.size();
}

Status tfoConn::Close() {
  net::ConnPtr c;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    c = conn_;
  }
  // closed_ is already set, so a dial that completes despite the cancel sees it and closes its
  // connection. The lock is free, as code woken by the cancel may need it.
  if (cancel_) cancel_();
  if (c) return c->Close();
  return {};
}

Status tfoConn::CloseWrite() {
  if (auto c = Upstream()) return c->CloseWrite();
  return {};
}

net::Addr tfoConn::LocalAddr() const {
  if (auto c = Upstream()) return c->LocalAddr();
  return {};
}

net::Addr tfoConn::RemoteAddr() const {
  if (auto c = Upstream()) return c->RemoteAddr();
  return {};
}

Status tfoConn::SetDeadline(net::Deadline t) {
  auto c = Upstream();
  if (!c) return {};
  // If the read deadline fails, the write deadline is left untouched.
  if (auto st = c->SetReadDeadline(t); !st) return st;
  return c->SetWriteDeadline(t);
}

Status tfoConn::SetReadDeadline(net::Deadline t) {
  if (auto c = Upstream()) return c->SetReadDeadline(t);
  return {};
}

Status tfoConn::SetWriteDeadline(net::Deadline t) {
  if (auto c = Upstream()) return c->SetWriteDeadline(t);
  return {};
}

task::Executor tfoConn::GetExecutor() const {
  if (auto c = Upstream()) return c->GetExecutor();
  // Callers get this object's own strand until the connection exists, then the connection's
  // executor, so an executor fetched early can differ from a later one.
  return ex_;
}

net::ConnPtr tfoConn::Upstream() const {
  std::lock_guard lock(mu_);
  return conn_;
}

// conn_ is not reset by Close, so this stays false once connected.
bool tfoConn::NeedHandshake() const { return Upstream() == nullptr; }

std::shared_ptr<tfoConn> dialTFO(Context ctx, std::string_view network, net::AddrPort addr, const StreamDialer& d) {
  // The child context lets Close end this dial without touching the caller's ctx, whose end still
  // reaches the child.
  auto [child, cancel] = Context::WithCancel(ctx);
  // The dialer and the name are copied, since the dial runs after the caller's references may be
  // gone.
  return std::make_shared<tfoConn>(child, cancel,
                                   [d, network = std::string(network), addr](Context c, std::vector<uint8_t> early) {
                                     return d.DialTFO(std::move(c), network, addr, std::move(early));
                                   });
}

}  // namespace core::component::dialer
