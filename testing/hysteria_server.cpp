#include "testing/hysteria_server.hpp"

#include "core/common/net/tcp.hpp"

namespace testing_support {

namespace net = core::common::net;
using core::common::task::Task;

Task<Result<net::PacketConnPtr>> LoopbackPacketDialer::ListenPacket(net::AddrPort) {
  auto s = net::ListenUdp(net::AddrPort{net::IP(boost::asio::ip::address_v4::loopback()), 0});
  if (!s) co_return Fail(s.error());
  opened_.fetch_add(1);
  {
    std::lock_guard l(mu_);
    sockets_.push_back(*s);
  }
  co_return net::PacketConnPtr(*s);
}

std::vector<std::weak_ptr<net::UdpConn>> LoopbackPacketDialer::Sockets() const {
  std::lock_guard l(mu_);
  return sockets_;
}

Task<Result<net::AddrPort>> LoopbackPacketDialer::RemoteAddr(std::string address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  if (hp->first == "localhost") address = net::JoinHostPort("127.0.0.1", hp->second);
  co_return net::ParseAddrPort(address);
}

std::shared_ptr<PortRangeSocket> PortRangeSocket::Open(size_t ports, Wrap wrap) {
  std::shared_ptr<PortRangeSocket> p(new PortRangeSocket());
  for (size_t i = 0; i < ports; ++i) {
    auto s = net::ListenUdp(net::AddrPort{net::IP(boost::asio::ip::address_v4::loopback()), 0});
    if (!s) return nullptr;
    p->ports_.push_back((*s)->LocalAddr().ip->port);
    p->sockets_.push_back(wrap ? wrap(*s) : net::PacketConnPtr(*s));
  }
  p->executor_ = p->sockets_.front()->GetExecutor();
  p->queue_ = std::make_shared<core::common::task::Channel<packet>>(1024, p->executor_);
  for (size_t i = 0; i < p->sockets_.size(); ++i) {
    core::common::task::Spawn(p->sockets_[i]->GetExecutor(), readLoop(p->sockets_[i], i, p->queue_),
                              "hysteria test port");
  }
  return p;
}

PortRangeSocket::~PortRangeSocket() { (void)Close(); }

Task<void> PortRangeSocket::readLoop(net::PacketConnPtr s, size_t index,
                                     std::shared_ptr<core::common::task::Channel<packet>> q) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto r = co_await s->ReadFrom(buf);
    if (!r) {
      if (r.error() == core::common::errors::ErrClosed) co_return;
      continue;
    }
    packet p{{buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->first)}, r->second, index};
    (void)q->TrySend(std::move(p));
  }
}

std::vector<uint16_t> PortRangeSocket::PortsUsed() const {
  std::lock_guard l(mu_);
  return {used_.begin(), used_.end()};
}

Task<Result<std::pair<size_t, net::AddrPort>>> PortRangeSocket::ReadFrom(std::span<uint8_t> buf) {
  auto p = co_await queue_->Receive();
  if (!p) co_return Fail(p.error());
  net::AddrPort shown = p->from;
  {
    std::lock_guard l(mu_);
    used_.insert(ports_[p->socket]);
    // The destination id: after the version and its length byte in a long header, right after
    // the first byte in a short one.
    std::vector<uint8_t> dcid;
    const auto& d = p->data;
    if (!d.empty() && (d[0] & 0x80) && d.size() > 6 && d.size() >= 6u + d[5]) {
      dcid.assign(d.begin() + 6, d.begin() + 6 + d[5]);
    } else if (!d.empty() && cidLen_ > 0 && d.size() > cidLen_) {
      dcid.assign(d.begin() + 1, d.begin() + 1 + static_cast<ptrdiff_t>(cidLen_));
    }
    if (auto it = byCID_.find(dcid); it != byCID_.end()) shown = it->second;
    routes_[shown.String()] = route{p->from, p->socket};
  }
  const size_t n = std::min(buf.size(), p->data.size());
  std::copy_n(p->data.begin(), n, buf.begin());
  co_return std::pair<size_t, net::AddrPort>{n, shown};
}

Task<Result<size_t>> PortRangeSocket::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  route r{to, 0};
  {
    std::lock_guard l(mu_);
    // The server's own id, from the source id of its long-header packets.
    if (!buf.empty() && (buf[0] & 0x80) && buf.size() > 6 && buf.size() > 6u + buf[5]) {
      const size_t scidAt = 6u + buf[5];
      const size_t sl = buf[scidAt];
      if (buf.size() >= scidAt + 1 + sl && sl > 0) {
        byCID_[std::vector<uint8_t>(buf.begin() + static_cast<ptrdiff_t>(scidAt + 1),
                                    buf.begin() + static_cast<ptrdiff_t>(scidAt + 1 + sl))] = to;
        cidLen_ = sl;
      }
    }
    if (auto it = routes_.find(to.String()); it != routes_.end()) r = it->second;
  }
  co_return co_await sockets_[r.socket]->WriteTo(buf, r.real);
}

core::common::errors::Status PortRangeSocket::Close() {
  if (queue_) queue_->Close();
  for (auto& s : sockets_) (void)s->Close();
  return {};
}

net::Addr PortRangeSocket::LocalAddr() const { return sockets_.front()->LocalAddr(); }

}  // namespace testing_support
