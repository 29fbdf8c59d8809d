#include "core/listener/tproxy/tproxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "core/adapter/outbound/base.hpp"
#include "core/common/pool/pool.hpp"
#include "core/listener/socks/socks.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::listener::tproxy {

namespace task = common::task;
namespace socks5 = transport::socks5;

namespace {

constexpr size_t kReceiveBuffer = 16384;

Status sysError(std::string_view call) {
  return Fail(Wrap(common::errors::FromErrorCode(std::error_code(errno, std::system_category())), call));
}

Status setInt(int fd, int level, int name, std::string_view call) {
  const int on = 1;
  if (::setsockopt(fd, level, name, &on, sizeof on) != 0) return sysError(call);
  return {};
}

bool isV6(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
}

Task<void> handleTCP(net::ConnPtr conn, constant::TCPQueue in, Additions additions) {
  adapter::outbound::tcpKeepAlive(conn);
  // A transparent socket is accepted under the address the client dialled.
  const auto local = conn->LocalAddr();
  if (!local.ip) {
    (void)conn->Close();
    co_return;
  }
  auto ctx =
      adapter::inbound::NewSocket(socks5::ParseAddrToSocksAddr(*local.ip), conn, constant::Type::TPROXY, additions);
  if (!co_await in->Send(ctx)) (void)conn->Close();
}

}  // namespace

// Transparent sockets bound to the addresses replies leave from, one per address, reused by
// every reply from it; the oldest goes when there are too many, all go when the listener closes.
class replySockets {
 public:
  ~replySockets() { Close(); }

  Result<size_t> Send(net::AddrPort from, net::AddrPort to, std::span<const uint8_t> b) {
    auto src = from.Udp();
    auto dst = to.Udp();
    if (src.address().is_v6() != dst.address().is_v6()) {
      if (!src.address().is_v6()) return Fail(Error("tproxy: reply and client of different families"));
      dst = {boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, dst.address().to_v4()), dst.port()};
    }
    std::lock_guard l(mu_);
    if (closed_) return Fail(common::errors::ErrClosed);
    auto fd = socketFor(from, src);
    if (!fd) return Fail(fd.error());
    const ssize_t n = ::sendto(*fd, b.data(), b.size(), MSG_DONTWAIT, dst.data(), static_cast<socklen_t>(dst.size()));
    if (n < 0) return Fail(sysError("sendto").error());
    return static_cast<size_t>(n);
  }

  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    for (auto& [addr, fd] : fds_) ::close(fd);
    fds_.clear();
    order_.clear();
  }

 private:
  static constexpr size_t kMaxSockets = 1024;

  // With mu_ held.
  Result<int> socketFor(net::AddrPort from, const boost::asio::ip::udp::endpoint& src) {
    const std::string key = from.String();
    if (auto it = fds_.find(key); it != fds_.end()) return it->second;
    const int fd = ::socket(src.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(sysError("socket").error());
    auto fail = [fd](Status st) -> Result<int> {
      ::close(fd);
      return Fail(st.error());
    };
    if (auto st = setInt(fd, SOL_SOCKET, SO_REUSEADDR, "setsockopt SO_REUSEADDR"); !st) return fail(st);
    if (auto st = transparent(fd, false); !st) return fail(st);
    if (::bind(fd, src.data(), static_cast<socklen_t>(src.size())) != 0) return fail(sysError("bind"));
    if (order_.size() >= kMaxSockets) {
      ::close(fds_[order_.front()]);
      fds_.erase(order_.front());
      order_.pop_front();
    }
    fds_.emplace(key, fd);
    order_.push_back(key);
    return fd;
  }

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, int> fds_;
  std::deque<std::string> order_;
};

namespace {

// One datagram; replies leave from its original destination, as the client expects.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<replySockets> replies, net::Addr in, net::AddrPort from, net::AddrPort to,
         common::pool::Buffer buf, size_t n)
      : replies_(std::move(replies)), in_(std::move(in)), from_(from), to_(to), buf_(std::move(buf)), n_(n) {}
  std::span<const uint8_t> Data() const override { return buf_.Bytes().first(n_); }
  void Drop() override {
    buf_ = {};
    n_ = 0;
  }
  net::Addr LocalAddr() const override { return {.network = "udp", .ip = from_}; }
  net::Addr InAddr() const override { return in_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort addr) override {
    // The reply leaves from the address the remote side answered from (the datagram's own
    // destination when none is known).
    const net::AddrPort source = addr.port == 0 ? to_ : addr;
    co_return replies_->Send(source, from_, b);
  }

 private:
  std::shared_ptr<replySockets> replies_;
  net::Addr in_;
  net::AddrPort from_, to_;
  common::pool::Buffer buf_;
  size_t n_;
};

Task<void> readLoop(std::shared_ptr<net::UdpConn> pc, std::shared_ptr<std::atomic<bool>> closed,
                    std::shared_ptr<replySockets> replies, constant::UDPQueue in, Additions additions) {
  for (;;) {
    auto buf = common::pool::Get(kReceiveBuffer);
    auto r = co_await pc->ReadMsgFrom(buf.Bytes());
    if (!r) {
      if (closed->load() || r.error() == common::errors::ErrClosed) co_return;
      continue;
    }
    if (!r->to) continue;  // no original destination: not a redirected datagram
    auto p = std::make_shared<packet>(replies, pc->LocalAddr(), r->from, *r->to, std::move(buf), r->n);
    auto adapted =
        adapter::inbound::NewPacket(socks5::ParseAddrToSocksAddr(*r->to), p, constant::Type::TPROXY, additions);
    if (!in->TrySend(adapted)) p->Drop();
  }
}

}  // namespace

Status transparent(int fd, bool udp) {
  const bool v6 = isV6(fd);
  if (v6) {
    if (auto st = setInt(fd, SOL_IPV6, IPV6_TRANSPARENT, "setsockopt IPV6_TRANSPARENT"); !st) return st;
    if (udp) {
      if (auto st = setInt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, "setsockopt IPV6_RECVORIGDSTADDR"); !st) return st;
    }
  }
  // IPv4 on an IPv4 socket, and the IPv4 side of a dual-stack one (where it may not apply).
  if (auto st = setInt(fd, SOL_IP, IP_TRANSPARENT, "setsockopt IP_TRANSPARENT"); !st && !v6) return st;
  if (udp) {
    if (auto st = setInt(fd, SOL_IP, IP_RECVORIGDSTADDR, "setsockopt IP_RECVORIGDSTADDR"); !st && !v6) return st;
  }
  return {};
}

Result<std::shared_ptr<Listener>> Listener::New(std::string addr, constant::TCPQueue in, Additions additions) {
  if (additions.empty()) additions = socks::defaultAdditions("DEFAULT-TPROXY");
  auto l = std::make_shared<Listener>();
  auto handle = [in, additions](net::ConnPtr c) { return handleTCP(std::move(c), in, additions); };
  net::ListenOptions opts;
  opts.control = [](int fd) { return transparent(fd, false); };
  if (auto st = l->serve(std::move(addr), opts, handle, "tproxy conn"); !st) return Fail(st.error());
  return l;
}

Result<std::shared_ptr<UDPListener>> UDPListener::New(std::string addr, constant::UDPQueue in, constant::NatTablePtr,
                                                      Additions additions) {
  auto at = UDPListenAddr(addr);
  if (!at) return Fail(at.error());
  net::ListenOptions opts;
  opts.control = [](int fd) { return transparent(fd, true); };
  auto pc = net::ListenUdp(*at, opts);
  if (!pc) return Fail(pc.error());
  if (additions.empty()) additions = socks::defaultAdditions("DEFAULT-TPROXY");
  auto l = std::shared_ptr<UDPListener>(new UDPListener());
  l->conn_ = *pc;
  l->replies_ = std::make_shared<replySockets>();
  l->addr_ = std::move(addr);
  task::Spawn(task::NewStrand(), readLoop(l->conn_, l->closed_, l->replies_, std::move(in), std::move(additions)),
              "tproxy udp");
  return l;
}

UDPListener::~UDPListener() { (void)Close(); }

Status UDPListener::Close() {
  closed_->store(true);
  replies_->Close();
  return conn_->Close();
}

}  // namespace core::listener::tproxy
