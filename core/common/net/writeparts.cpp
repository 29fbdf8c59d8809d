#include "core/common/net/writeparts.hpp"

#include <array>
#include <cerrno>
#include <memory>

#ifdef __linux__
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include "core/common/net/tcp.hpp"
#include "core/common/net/upstream.hpp"

namespace core::common::net {

namespace {

#ifdef __linux__
// The plain TCP connection a write into c reaches unchanged, and the counting wrappers on the
// way; no connection when some wrapper on the way changes what is written.
struct writeEnd {
  std::shared_ptr<TcpConn> tcp;
  std::array<ByteCounter*, 4> counters{};
  size_t counted = 0;
};

writeEnd findWriteEnd(const ConnPtr& c) {
  writeEnd end;
  for (ConnPtr at = c; at;) {
    const ConnRoles r = at->Roles();
    if (r.tcp) {
      end.tcp = std::shared_ptr<TcpConn>(std::move(at), r.tcp);
      return end;
    }
    const auto* w = r.wrapper;
    if (!w) break;
    if (auto* counter = r.counter) {
      if (end.counted == end.counters.size()) break;
      end.counters[end.counted++] = counter;
    } else if (!w->WriterReplaceable()) {
      break;
    }
    at = w->Upstream();
  }
  return {};
}
#endif

}  // namespace

Task<Status> WriteParts(const ConnPtr& c, std::span<const std::span<const uint8_t>> parts) {
  if (parts.size() > kMaxWriteParts) co_return Fail("too many parts");
#ifdef __linux__
  if (auto end = findWriteEnd(c); end.tcp) {
    std::array<iovec, kMaxWriteParts> iov;
    size_t count = 0, total = 0;
    for (auto p : parts) {
      if (p.empty()) continue;
      iov[count++] = iovec{const_cast<uint8_t*>(p.data()), p.size()};
      total += p.size();
    }
    size_t first = 0;  // the first piece not yet sent whole
    for (size_t sent = 0; sent < total;) {
      auto send = [&iov, first, count](int fd) -> long {
        msghdr m{};
        m.msg_iov = iov.data() + first;
        m.msg_iovlen = count - first;
        ssize_t n;
        do {
          n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
      };
      SocketCall call(send);
      auto n = co_await end.tcp->WriteWith(call);
      if (!n) co_return Fail(n.error());
      sent += *n;
      for (size_t left = *n; left > 0;) {
        const size_t step = std::min(left, iov[first].iov_len);
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + step;
        iov[first].iov_len -= step;
        left -= step;
        if (iov[first].iov_len == 0) ++first;
      }
    }
    for (size_t i = 0; i < end.counted; ++i) end.counters[i]->CountWritten(total);
    co_return Status{};
  }
#endif
  for (auto p : parts) {
    if (p.empty()) continue;
    auto w = co_await c->Write(p);
    if (!w) co_return Fail(w.error());
  }
  co_return Status{};
}

}  // namespace core::common::net
