#include "core/common/net/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Error sysError(int err) { return errors::FromErrorCode(std::error_code(err, std::system_category())); }

// The size asked for the pipes: one splice moves at most this much. Larger than the default
// 64 KiB pipe, a splice takes more of a busy socket's queue per call.
constexpr size_t kPipeSize = size_t{1} << 20;

// The pipe a splice moves bytes through: one per thread, empty between uses. A splice loop
// holds bytes in it only between two waits, never across one, so one pipe per io thread
// serves every spliced connection, and its size costs nothing while it is empty. (A pipe per
// connection would count against the user's pipe-buffer allowance, past which every new pipe
// of the user gets only two pages.)
class ThreadPipe {
 public:
  // The calling thread's pipe, made on first use. Look it up again after every wait: the task
  // may resume on another thread.
  [[gnu::noinline]] static Result<ThreadPipe*> Get() {
    // Not inlined, so that the thread's own instance is looked up on every call, never a
    // cached address from before a coroutine resumed elsewhere.
    thread_local ThreadPipe pipe;
    if (!pipe.r_.ok()) {
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Fail(sysError(errno));
      pipe.r_.reset(fds[0]);
      pipe.w_.reset(fds[1]);
      // Best effort: without the room the default size serves.
      (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
      const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
      pipe.capacity_ = std::min(size > 0 ? static_cast<size_t>(size) : size_t{65536}, kPipeSize);
    }
    return &pipe;
  }
  int R() const { return r_.get(); }
  int W() const { return w_.get(); }
  size_t Capacity() const { return capacity_; }
  // Throws away whatever the pipe holds, by closing it; the next Get makes a new one.
  void Discard() {
    r_.reset();
    w_.reset();
  }

 private:
  Fd r_, w_;
  size_t capacity_ = 0;
};

// Bytes taken back out of the pipe when the destination pushes back, in pooled buffers.
using Spill = std::array<pool::Buffer, kPipeSize / pool::kMaxSize>;
static_assert(kPipeSize % pool::kMaxSize == 0, "a full pipe fits the spill exactly");

// Reads exactly into.size() bytes that are known to wait in the pipe.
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

// Moves the n bytes waiting in p on to out as far as out takes them now; the rest goes into
// spill, for a write that waits. p is empty afterwards, whatever the outcome.
Status flushPipe(ThreadPipe& p, int out, size_t n, Spill& spill) {
  auto fail = [&p](Error e) {
    p.Discard();
    return Fail(std::move(e));
  };
  while (n > 0) {
    ssize_t m = ::splice(p.R(), nullptr, out, nullptr, n, kSpliceFlags);
    if (m > 0) {
      n -= static_cast<size_t>(m);
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m == 0 || errno != EAGAIN) return fail(m == 0 ? errors::ErrShortWrite : sysError(errno));
    // out pushes back: take the rest out of the pipe.
    for (auto& b : spill) {
      if (n == 0) break;
      b = pool::Get(static_cast<int64_t>(std::min<size_t>(n, pool::kMaxSize)));
      if (auto st = drainPipe(p.R(), b.Bytes()); !st) return fail(st.error());
      n -= b.size();
    }
    if (n > 0) return fail(Error("splice: the pipe holds more than its size"));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<SpliceFd>> SpliceFd::Of(const TcpConn& c) {
  int fd = c.NativeHandle();
  if (fd < 0) return Fail(errors::ErrClosed);
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(sysError(errno));
  return std::make_shared<SpliceFd>(own);
}

SpliceFd::~SpliceFd() {
  if (fd_ >= 0) ::close(fd_);
}

Task<Status> SpliceOneWay(std::shared_ptr<TcpConn> src, std::shared_ptr<SpliceFd> in, std::shared_ptr<TcpConn> dst,
                          std::shared_ptr<SpliceFd> out, std::function<void(size_t)> moved) {
  for (;;) {
    // Our descriptors keep the sockets open: notice a Close from outside here.
    if (src->NativeHandle() < 0 || dst->NativeHandle() < 0) co_return Fail(errors::ErrClosed);

    // Socket to pipe; the pipe is empty here, so EAGAIN means src has nothing yet.
    auto pipe = ThreadPipe::Get();
    if (!pipe) co_return Fail(pipe.error());
    ssize_t n = ::splice(in->Get(), nullptr, (*pipe)->W(), nullptr, (*pipe)->Capacity(), kSpliceFlags);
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
      pipe = ThreadPipe::Get();  // this thread's pipe, as empty as the other
      if (!pipe) co_return Fail(pipe.error());
      if (::write((*pipe)->W(), &first, 1) != 1) {
        Error e = sysError(errno);
        (*pipe)->Discard();
        co_return Fail(e);
      }
      n = 1;
    }

    // Pipe to socket; what dst does not take now goes to its own write, which waits.
    Spill spill;
    if (auto st = flushPipe(**pipe, out->Get(), static_cast<size_t>(n), spill); !st) co_return Fail(st.error());
    size_t spilled = 0;
    for (auto& b : spill) {
      if (!b) break;
      spilled += b.size();
    }
    if (moved) moved(static_cast<size_t>(n) - spilled);
    for (auto& b : spill) {
      if (!b) break;
      if (auto w = co_await dst->Write(b.Bytes()); !w) co_return Fail(w.error());
      if (moved) moved(b.size());
    }
  }
}

}  // namespace core::common::net
