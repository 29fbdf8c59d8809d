#include "core/common/net/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <sys/socket.h>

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

// How many empty pipes each io thread keeps for the next splice.
constexpr size_t kKeepPipes = 4;

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// A direction is in bulk from a splice that takes at least this much out of its source to one
// that takes less than a quarter of it: its thread is then let off its CPU (task::BulkHold).
constexpr size_t kBulkSplice = 65536;

// A pipe that a splice moves bytes through. A direction takes one only once its source has
// bytes and gives it back as soon as it is empty again, so an idle connection holds none;
// one holds a pipe across a wait only while its destination pushes back. (Pipes count against
// the user's pipe-buffer allowance, past which every new pipe gets only two pages; a pipe per
// connection would exhaust it.)
class Pipe {
 public:
  // An empty pipe: one the calling thread kept, or a new one.
  [[gnu::noinline]] static Result<std::unique_ptr<Pipe>> Take() {
    auto& kept = free();
    if (!kept.empty()) {
      auto p = std::move(kept.back());
      kept.pop_back();
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Fail(sysError(errno));
    auto p = std::unique_ptr<Pipe>(new Pipe(fds[0], fds[1]));
    // Best effort: without the room the default size serves.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    p->capacity_ = std::min(size > 0 ? static_cast<size_t>(size) : size_t{65536}, kPipeSize);
    return p;
  }
  // Keeps an empty pipe for the calling thread's next Take (or closes it). errno is kept.
  [[gnu::noinline]] static void Give(std::unique_ptr<Pipe> p) {
    if (!p) return;
    const int saved = errno;
    auto& kept = free();
    if (kept.size() < kKeepPipes) kept.push_back(std::move(p));
    p.reset();
    errno = saved;
  }

  int R() const { return r_.get(); }
  int W() const { return w_.get(); }
  size_t Capacity() const { return capacity_; }

 private:
  Pipe(int r, int w) : r_(r), w_(w) {}
  static std::vector<std::unique_ptr<Pipe>>& free() {
    thread_local std::vector<std::unique_ptr<Pipe>> kept;
    return kept;
  }

  Fd r_, w_;
  size_t capacity_ = 0;
};

// A direction copies through a buffer of this size until a read fills it, and splices from then
// on. Most connections carry a few kilobytes each way: for them a splice costs more than the
// copy it saves (two calls and a pipe's bookkeeping per chunk instead of one recv and one send).
constexpr size_t kCopyFirst = 16384;

// One recv call, retried when a signal interrupts it.
long recvOnce(int fd, uint8_t* into, size_t n) {
  for (;;) {
    const ssize_t m = ::recv(fd, into, n, 0);
    if (m >= 0 || errno != EINTR) return m;
  }
}

// One send of bytes that more will follow (MSG_MORE), retried when a signal interrupts it.
long sendMoreOnce(int fd, std::span<const uint8_t> bytes) {
  for (;;) {
    const ssize_t m = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_MORE);
    if (m >= 0 || errno != EINTR) return m;
  }
}

// One splice call, retried when a signal interrupts it.
long spliceOnce(int from, int to, size_t n) {
  for (;;) {
    const ssize_t m = ::splice(from, nullptr, to, nullptr, n, kSpliceFlags);
    if (m >= 0 || errno != EINTR) return m;
  }
}

// What a failed read of src makes of the direction: the end of src's stream is its success,
// unless a limit was still owed bytes.
Status readEnded(const Error& e, bool limited) {
  if (e != errors::ErrEOF) return Fail(e);
  if (limited) return Fail(errors::ErrUnexpectedEOF);  // short of what was to come
  return Status{};
}

}  // namespace

Task<Status> SpliceOneWay(std::shared_ptr<TcpConn> src, std::shared_ptr<TcpConn> dst, std::function<void(size_t)> moved,
                          std::optional<uint64_t> limit, bool closeWriteFollows) {
  task::BulkHold hold;
  bool drained = false;  // the last read saw src with nothing more
  for (bool copying = true;;) {
    if (limit && *limit == 0) co_return Status{};
    const uint64_t most = limit ? *limit : UINT64_MAX;
    if (copying) {
      // The buffer is taken only once src has bytes, so a waiting direction holds none.
      pool::Buffer buf;
      std::optional<int> after;  // how reading on after a short read ended: 0 at src's end, or errno
      auto take = [&buf, &after, most](int fd) -> long {
        buf = pool::Get(static_cast<int64_t>(kCopyFirst));
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), most));
        long n = recvOnce(fd, buf.data(), want);
        if (n <= 0) {
          const int saved = errno;
          buf = pool::Buffer();
          errno = saved;
          return n;
        }
        // A short read likely emptied src; reading on until it is empty tells whether its
        // stream ended with these bytes. The end then follows them at once instead of after
        // another round through the reader: a peer that reads a whole reply and closes would
        // otherwise often close first and be left holding the connection's TIME_WAIT, which a
        // client opening many short connections pays for in slower connects.
        while (static_cast<size_t>(n) < want) {
          const long m = recvOnce(fd, buf.data() + n, want - static_cast<size_t>(n));
          if (m <= 0) {
            after = m == 0 ? 0 : errno;
            break;
          }
          n += m;
        }
        return n;
      };
      auto n = co_await src->ReadWith(SocketCall(take), drained);
      if (!n) co_return readEnded(n.error(), limit.has_value());
      if (limit) *limit -= *n;
      if (after == 0 && closeWriteFollows && !limit) {
        // The last bytes: sent as more to come, they wait in dst's queue for the half-close
        // that follows at once, and go out with its FIN in one segment.
        for (auto rest = buf.Bytes().first(*n); !rest.empty();) {
          auto send = [rest](int fd) { return sendMoreOnce(fd, rest); };
          auto w = co_await dst->WriteWith(SocketCall(send));
          if (!w) co_return Fail(w.error());
          rest = rest.subspan(*w);
        }
      } else if (auto w = co_await dst->Write(buf.Bytes().first(*n)); !w) {
        co_return Fail(w.error());
      }
      if (moved) moved(*n);
      drained = after == EAGAIN;
      if (after && !drained) {
        // Reading on found src's end: that of its stream, or the error that ended it.
        co_return *after == 0 ? readEnded(errors::ErrEOF, limit.has_value()) : Fail(sysError(*after));
      }
      if (*n == buf.size()) copying = false;  // bytes flow: splice them
      continue;
    }
    drained = false;
    // Socket to pipe, as src's read: it waits while src has nothing, with no pipe held.
    std::unique_ptr<Pipe> pipe;
    std::optional<Error> pipeErr;
    auto fill = [&pipe, &pipeErr, most](int fd) -> long {
      auto p = Pipe::Take();
      if (!p) {
        pipeErr = p.error();
        errno = EIO;
        return -1;
      }
      const long n = spliceOnce(fd, (*p)->W(), static_cast<size_t>(std::min<uint64_t>((*p)->Capacity(), most)));
      if (n > 0) {
        pipe = *std::move(p);
      } else {
        Pipe::Give(*std::move(p));  // still empty
      }
      return n;
    };
    auto n = co_await src->ReadWith(SocketCall(fill), false);
    if (pipeErr) co_return Fail(*pipeErr);
    if (!n) co_return readEnded(n.error(), limit.has_value());
    if (limit) *limit -= *n;
    if (*n >= kBulkSplice) {
      hold.Take();
    } else if (*n < kBulkSplice / 4) {
      hold.Release();
    }

    // Pipe to socket, as dst's write: it waits while dst pushes back, holding the pipe.
    for (size_t left = *n; left > 0;) {
      auto drain = [&pipe, &left](int fd) -> long { return spliceOnce(pipe->R(), fd, left); };
      auto m = co_await dst->WriteWith(SocketCall(drain));
      if (!m) co_return Fail(m.error());  // the pipe and what it holds are dropped
      left -= *m;
      if (moved) moved(*m);
    }
    Pipe::Give(std::move(pipe));
  }
}

}  // namespace core::common::net
