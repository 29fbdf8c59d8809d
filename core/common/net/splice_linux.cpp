#include "core/common/net/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>

namespace core::common::net {

namespace {

namespace asio = boost::asio;

// One owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

Error sysError(int err) { return errors::FromErrorCode(std::error_code(err, std::system_category())); }

// Waits until c's socket is ready. The wait is started on c's own executor, so it never races
// with the connection's other operations (a Close from another task among them), and a Close
// ends it. Cancellation from the caller is not wired to it: closing either connection is how a
// relay is stopped. (A plain function, so that no temporary of a co_await expression owns the
// connection: g++ 12 can destroy those twice.)
asio::awaitable<std::tuple<boost::system::error_code>> asyncWaitReady(std::shared_ptr<TcpConn> c,
                                                                     asio::socket_base::wait_type what) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [c = std::move(c), what](auto handler) mutable {
        auto h = asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler));
        auto ex = c->GetExecutor();
        asio::dispatch(ex, [c = std::move(c), what, h = std::move(h)]() mutable {
          c->Socket().async_wait(what, std::move(h));
        });
      },
      token);
}

Task<boost::system::error_code> waitReady(const std::shared_ptr<TcpConn>& c, asio::socket_base::wait_type what) {
  auto r = co_await asyncWaitReady(c, what);
  co_return std::get<0>(r);
}

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

Task<Status> SpliceOneWay(std::shared_ptr<TcpConn> src, std::shared_ptr<TcpConn> dst) {
  // Our own descriptors of the two sockets: should a connection be closed from outside while a
  // splice is under way, its number can then never be handed to another socket in between.
  Fd in(::fcntl(src->NativeHandle(), F_DUPFD_CLOEXEC, 0));
  if (!in.ok()) co_return Fail(sysError(errno));
  Fd out(::fcntl(dst->NativeHandle(), F_DUPFD_CLOEXEC, 0));
  if (!out.ok()) co_return Fail(sysError(errno));
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return Fail(sysError(errno));
  Fd pipeR(fds[0]), pipeW(fds[1]);
  for (int fd : {in.get(), out.get()}) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) co_return Fail(sysError(errno));
  }
  const int pipeSize = ::fcntl(pipeW.get(), F_GETPIPE_SZ);
  const size_t chunk = pipeSize > 0 ? static_cast<size_t>(pipeSize) : 65536;

  size_t pending = 0;  // bytes in the pipe
  for (;;) {
    // Socket to pipe; only when the pipe is empty, so EAGAIN means the socket has nothing.
    ssize_t n = ::splice(in.get(), nullptr, pipeW.get(), nullptr, chunk, kSpliceFlags);
    if (n == 0) co_return Status{};  // the end of src's stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return Fail(sysError(errno));
      if (auto ec = co_await waitReady(src, asio::socket_base::wait_read)) co_return Fail(errors::FromErrorCode(ec));
      continue;
    }
    pending = static_cast<size_t>(n);
    // Pipe to socket, until the pipe is empty again.
    while (pending > 0) {
      ssize_t m = ::splice(pipeR.get(), nullptr, out.get(), nullptr, pending, kSpliceFlags);
      if (m > 0) {
        pending -= static_cast<size_t>(m);
      } else if (m == 0) {
        co_return Fail(errors::ErrShortWrite);
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN) {
        co_return Fail(sysError(errno));
      } else if (auto ec = co_await waitReady(dst, asio::socket_base::wait_write)) {
        co_return Fail(errors::FromErrorCode(ec));
      }
    }
  }
}

}  // namespace core::common::net
