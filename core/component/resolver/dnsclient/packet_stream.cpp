#include "core/component/resolver/dnsclient/packet_stream.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

namespace core::component::resolver::dnsclient {

namespace net = common::net;
namespace task = common::task;
using net::Deadline;

namespace {

class packetStream final : public net::Conn {
 public:
  packetStream(std::shared_ptr<net::UdpConn> s, net::AddrPort peer) : s_(std::move(s)), peer_(peer) {}
  ~packetStream() override { (void)s_->Close(); }

  task::Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = co_await s_->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      // The kernel filters other senders on a connected socket; keep the check for sockets
      // that were connected after datagrams had already queued.
      if (net::Unmap(r->second.addr) == net::Unmap(peer_.addr) && r->second.port == peer_.port) {
        co_return r->first;
      }
    }
  }
  task::Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return s_->WriteTo(buf, peer_);
  }
  Status Close() override { return s_->Close(); }
  Status CloseWrite() override { return {}; }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return net::Addr{"udp", peer_, {}}; }
  Status SetDeadline(Deadline t) override { return s_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return s_->SetWriteDeadline(t); }
  task::Executor GetExecutor() const override { return s_->GetExecutor(); }

 private:
  std::shared_ptr<net::UdpConn> s_;
  net::AddrPort peer_;
};

}  // namespace

net::ConnPtr NewPacketStream(std::shared_ptr<net::UdpConn> socket, net::AddrPort peer) {
  return std::make_shared<packetStream>(std::move(socket), peer);
}

task::Task<Result<net::ConnPtr>> DialUdp(task::Context ctx, net::AddrPort peer) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  // The socket joins the calling task's strand when it runs on one.
  task::Executor ex = co_await boost::asio::this_coro::executor;
  if (!ex.target<task::Strand>()) ex = task::NewStrand();
  boost::asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(peer.addr.is_v4() ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6(), ec);
  // Connecting a UDP socket only records the peer, it never waits.
  if (!ec) s.connect(peer.Udp(), ec);
  if (ec) co_return Fail(common::errors::FromErrorCode(ec));
  co_return NewPacketStream(net::UdpConn::Make(std::move(s)), peer);
}

}  // namespace core::component::resolver::dnsclient
