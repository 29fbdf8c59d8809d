#include "core/listener/tunnel/tunnel.hpp"

#include "core/adapter/outbound/base.hpp"
#include "core/common/format/format.hpp"
#include "core/common/pool/pool.hpp"
#include "core/listener/base.hpp"

namespace core::listener::tunnel {

namespace task = common::task;
namespace socks5 = transport::socks5;

namespace {

constexpr size_t kReceiveBuffer = 16384;

// One received datagram; replies go back to its sender from the forward's socket.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<net::UdpConn> pc, net::AddrPort rAddr, common::pool::Buffer buf, size_t n)
      : pc_(std::move(pc)), rAddr_(rAddr), buf_(std::move(buf)), n_(n) {}
  std::span<const uint8_t> Data() const override { return buf_.Bytes().first(n_); }
  void Drop() override {
    buf_ = {};
    n_ = 0;
  }
  net::Addr LocalAddr() const override { return {.network = "udp", .ip = rAddr_}; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort) override { return pc_->WriteTo(b, rAddr_); }

 private:
  std::shared_ptr<net::UdpConn> pc_;
  net::AddrPort rAddr_;
  common::pool::Buffer buf_;
  size_t n_;
};

Task<void> handleTCP(net::ConnPtr conn, socks5::Addr target, std::string proxy, constant::TCPQueue in,
                     Additions additions) {
  adapter::outbound::tcpKeepAlive(conn);
  auto ctx = adapter::inbound::NewSocket(target, conn, constant::Type::TUNNEL, additions);
  ctx->Metadata()->SpecialProxy = proxy;
  if (!co_await in->Send(ctx)) (void)conn->Close();
}

Task<void> readLoop(std::shared_ptr<net::UdpConn> pc, std::shared_ptr<std::atomic<bool>> closed, socks5::Addr target,
                    std::string proxy, constant::UDPQueue in, Additions additions) {
  for (;;) {
    auto buf = common::pool::Get(kReceiveBuffer);
    auto r = co_await pc->ReadFrom(buf.Bytes());
    if (!r) {
      if (closed->load() || r.error() == common::errors::ErrClosed) co_return;
      continue;
    }
    auto p = std::make_shared<packet>(pc, r->second, std::move(buf), r->first);
    auto adapted = adapter::inbound::NewPacket(target, p, constant::Type::TUNNEL, additions);
    adapted->Metadata()->SpecialProxy = proxy;
    if (!in->TrySend(adapted)) p->Drop();
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(std::string addr, std::string target, std::string proxy,
                                                constant::TCPQueue in, Additions additions) {
  // The target is checked before anything binds, so a bad one leaves the address free.
  auto t = socks5::ParseAddr(target);
  if (!t) return Fail(Errorf("invalid target address %s", target));
  auto l = std::make_shared<Listener>();
  auto handle = [t = *t, proxy, in, additions](net::ConnPtr c) {
    return handleTCP(std::move(c), t, proxy, in, additions);
  };
  if (auto st = l->serve(std::move(addr), InboundListenOptions(), handle, "tunnel conn"); !st) return Fail(st.error());
  return l;
}

Result<std::shared_ptr<PacketConn>> PacketConn::NewUDP(std::string addr, std::string target, std::string proxy,
                                                       constant::UDPQueue in, Additions additions) {
  auto at = UDPListenAddr(addr);
  if (!at) return Fail(at.error());
  auto pc = net::ListenUdp(*at);
  if (!pc) return Fail(pc.error());
  auto t = socks5::ParseAddr(target);
  if (!t) {
    (void)(*pc)->Close();
    return Fail(Errorf("invalid target address %s", target));
  }
  auto l = std::shared_ptr<PacketConn>(new PacketConn());
  l->conn_ = *pc;
  l->addr_ = std::move(addr);
  task::Spawn(task::NewStrand(),
              readLoop(l->conn_, l->closed_, *t, std::move(proxy), std::move(in), std::move(additions)), "tunnel udp");
  return l;
}

PacketConn::~PacketConn() { (void)Close(); }

Status PacketConn::Close() {
  closed_->store(true);
  return conn_->Close();
}

}  // namespace core::listener::tunnel
