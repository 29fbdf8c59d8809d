#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/transport/quic/batch.hpp"

namespace core::transport::quic {

namespace {

namespace pool = common::pool;
using udp = boost::asio::ip::udp;

// Without receive offload every message is one datagram of at most this much (larger ones are
// no packet of ours and are dropped cut short).
constexpr size_t kSlot = 2048;
constexpr size_t kReadBuffer = 64 * 1024;
// What the socket may queue each way: a burst of the bulk path is several hundred datagrams.
constexpr int kSocketBuffer = 2 * 1024 * 1024;

void raiseBuffer(int fd, int opt) {
  int have = 0;
  socklen_t len = sizeof have;
  if (::getsockopt(fd, SOL_SOCKET, opt, &have, &len) == 0 && have < kSocketBuffer) {
    const int want = kSocketBuffer;
    (void)::setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);  // the system's cap may hold it lower
  }
}

}  // namespace

std::unique_ptr<BatchSocket> BatchSocket::For(const net::PacketConnPtr& pc, bool own) {
  auto udpConn = std::dynamic_pointer_cast<net::UdpConn>(pc);
  if (!udpConn) return nullptr;
  std::unique_ptr<BatchSocket> b(new BatchSocket(udpConn));
  auto setup = [&](int fd) -> long {
    const int zero = 0, one = 1;
    b->gso_ = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
    if (own) {
      b->gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
      raiseBuffer(fd, SO_RCVBUF);
      raiseBuffer(fd, SO_SNDBUF);
    }
    return 0;
  };
  if (!udpConn->TryWith(net::SocketCall(setup))) return nullptr;  // closed already: the generic path reports it
  return b;
}

long BatchSocket::recvOnce(int fd, RecvBatch& b) {
  if (!b.buf) b.buf = pool::Get(kReadBuffer);
  if (!b.meta) {
    b.meta = pool::Get(sizeof(RecvBatch::Message) * RecvBatch::kMaxMessages);
    for (size_t i = 0; i < RecvBatch::kMaxMessages; ++i) new (b.Messages() + i) RecvBatch::Message();
  }
  if (!b.buf || !b.meta) {
    b.Release();
    errno = ENOMEM;
    return -1;
  }
  const size_t count = gro_ ? 1 : std::min(RecvBatch::kMaxMessages, kReadBuffer / kSlot);
  const size_t slot = gro_ ? kReadBuffer : kSlot;
  std::array<mmsghdr, RecvBatch::kMaxMessages> hdrs{};
  std::array<iovec, RecvBatch::kMaxMessages> iovs{};
  alignas(cmsghdr) char control[RecvBatch::kMaxMessages][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < count; ++i) {
    auto& m = b.Messages()[i];
    m.offset = i * slot;
    iovs[i] = {b.buf.data() + m.offset, slot};
    auto& h = hdrs[i].msg_hdr;
    h.msg_name = m.from.data();
    h.msg_namelen = static_cast<socklen_t>(m.from.capacity());
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i];
    h.msg_controllen = sizeof control[i];
  }
  const int got = ::recvmmsg(fd, hdrs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    const int e = errno;
    b.Release();  // nothing held while the socket is idle
    errno = e;
    return -1;
  }
  b.n = 0;
  for (int i = 0; i < got; ++i) {
    const auto& h = hdrs[static_cast<size_t>(i)].msg_hdr;
    auto& m = b.Messages()[b.n];
    if (h.msg_flags & MSG_TRUNC) continue;
    m.offset = static_cast<size_t>(i) * slot;
    m.len = hdrs[static_cast<size_t>(i)].msg_len;
    m.segment = m.len;
    m.from.resize(h.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) m.segment = static_cast<size_t>(seg);
      }
    }
    if (m.len > 0) ++b.n;
  }
  return got;
}

Task<Result<size_t>> BatchSocket::Read(RecvBatch& b) {
  auto call = [this, &b](int fd) { return recvOnce(fd, b); };
  auto r = co_await udp_->ReadWith(net::SocketCall(call));
  if (!r) {
    b.Release();
    co_return Fail(r.error());
  }
  co_return b.n;
}

long BatchSocket::sendOnce(int fd, std::span<const uint8_t> data, size_t segment, const udp::endpoint& to) {
  if (gso_ && data.size() > segment) {
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))]{};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(to.data());
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    const ssize_t n = ::sendmsg(fd, &h, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    // A device without checksum offload (EIO) or a kernel that takes the option but not this
    // run (EINVAL): from now on each datagram goes as a message of its own.
    if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOPROTOOPT && errno != EMSGSIZE) return -1;
    gso_ = false;
  }
  std::array<mmsghdr, kMaxRunSegments> hdrs{};
  std::array<iovec, kMaxRunSegments> iovs{};
  size_t count = 0;
  for (size_t off = 0; off < data.size() && count < kMaxRunSegments; off += segment, ++count) {
    iovs[count] = {const_cast<uint8_t*>(data.data() + off), std::min(segment, data.size() - off)};
    auto& h = hdrs[count].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(to.data());
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &iovs[count];
    h.msg_iovlen = 1;
  }
  int sent = ::sendmmsg(fd, hdrs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    // The first datagram was refused (a firewall's drop, a full device queue): it is lost, as
    // on the network, and the rest go on.
    sent = 1;
  }
  size_t bytes = 0;
  for (int i = 0; i < sent; ++i) bytes += iovs[static_cast<size_t>(i)].iov_len;
  return static_cast<long>(bytes);
}

Result<size_t> BatchSocket::TrySend(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to) {
  const udp::endpoint dest = to.Udp();
  auto call = [&](int fd) { return sendOnce(fd, data, segment, dest); };
  auto r = udp_->TryWith(net::SocketCall(call));
  if (!r) return Fail(r.error());
  return r->value_or(0);
}

Task<Result<size_t>> BatchSocket::Send(std::span<const uint8_t> data, size_t segment, const net::AddrPort& to) {
  const udp::endpoint dest = to.Udp();
  auto call = [&](int fd) { return sendOnce(fd, data, segment, dest); };
  co_return co_await udp_->WriteWith(net::SocketCall(call));
}

}  // namespace core::transport::quic
