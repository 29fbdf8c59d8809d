#include "core/common/net/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/common/pool/pool.hpp"

namespace core::common::net {

namespace {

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

// A descriptor of our own for c's socket, non-blocking. Should c be closed from outside while a
// splice is under way, its number can then never be handed to another socket in between.
Result<int> dupOf(const TcpConn& c) {
  int fd = c.NativeHandle();
  if (fd < 0) return Fail(errors::ErrClosed);
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(sysError(errno));
  int fl = ::fcntl(own, F_GETFL);
  if (fl < 0 || ::fcntl(own, F_SETFL, fl | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(own);
    return Fail(sysError(err));
  }
  return own;
}

// Reads exactly n bytes that are known to wait in the pipe.
Status drainPipe(int pipeR, std::span<uint8_t> into) {
  for (size_t done = 0; done < into.size();) {
    ssize_t k = ::read(pipeR, into.data() + done, into.size() - done);
    if (k > 0) {
      done += static_cast<size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else {
      return Fail(k == 0 ? errors::ErrUnexpectedEOF : sysError(errno));
    }
  }
  return {};
}

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

Task<Status> SpliceOneWay(std::shared_ptr<TcpConn> src, std::shared_ptr<TcpConn> dst) {
  auto inFd = dupOf(*src);
  if (!inFd) co_return Fail(inFd.error());
  Fd in(*inFd);
  auto outFd = dupOf(*dst);
  if (!outFd) co_return Fail(outFd.error());
  Fd out(*outFd);
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return Fail(sysError(errno));
  Fd pipeR(fds[0]), pipeW(fds[1]);
  // What one splice moves at most: the pipe's size, and no more than a spill buffer holds.
  const int pipeSize = ::fcntl(pipeW.get(), F_GETPIPE_SZ);
  const size_t chunk = std::min<size_t>(pipeSize > 0 ? static_cast<size_t>(pipeSize) : 65536, pool::kMaxSize);
  pool::Buffer spill;  // taken only when dst pushes back

  for (;;) {
    // Our descriptors keep the sockets open: notice a Close from outside here.
    if (src->NativeHandle() < 0 || dst->NativeHandle() < 0) co_return Fail(errors::ErrClosed);

    // Socket to pipe; the pipe is empty here, so EAGAIN means src has nothing yet.
    ssize_t n = ::splice(in.get(), nullptr, pipeW.get(), nullptr, chunk, kSpliceFlags);
    if (n == 0) co_return Status{};  // the end of src's stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return Fail(sysError(errno));
      // Wait in src's own read for one byte, and put it in the pipe ahead of the rest.
      uint8_t first;
      auto r = co_await src->Read(std::span<uint8_t>(&first, 1));
      if (!r) {
        if (r.error() == errors::ErrEOF) co_return Status{};
        co_return Fail(r.error());
      }
      if (::write(pipeW.get(), &first, 1) != 1) co_return Fail(sysError(errno));
      n = 1;
    }

    // Pipe to socket, until the pipe is empty again.
    size_t pending = static_cast<size_t>(n);
    while (pending > 0) {
      ssize_t m = ::splice(pipeR.get(), nullptr, out.get(), nullptr, pending, kSpliceFlags);
      if (m > 0) {
        pending -= static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m == 0 || errno != EAGAIN) co_return Fail(m == 0 ? errors::ErrShortWrite : sysError(errno));
      // dst pushes back: hand what the pipe holds to dst's own write, which waits.
      if (!spill) spill = pool::Get(static_cast<int64_t>(chunk));
      auto held = spill.Bytes().first(pending);
      if (auto st = drainPipe(pipeR.get(), held); !st) co_return Fail(st.error());
      if (auto w = co_await dst->Write(held); !w) co_return Fail(w.error());
      pending = 0;
    }
  }
}

}  // namespace core::common::net
