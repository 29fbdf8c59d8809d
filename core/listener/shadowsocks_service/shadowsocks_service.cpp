#include "core/listener/shadowsocks_service/shadowsocks_service.hpp"

#include <boost/algorithm/string/split.hpp>

#include "core/common/format/format.hpp"
#include "core/common/task/context.hpp"
#include "core/listener/shadowsocks/shadowsocks.hpp"
#include "core/transport/uot/uot.hpp"

namespace core::listener::shadowsocks_service {

namespace ss = transport::shadowsocks::method;
namespace socks5 = transport::socks5;

namespace {

bool isUOT(const socks5::Addr& a) {
  auto b = a.Bytes();
  auto host = transport::uot::kMagicAddress;
  return b.size() == 2 + host.size() + 2 && b[0] == socks5::AtypDomainName && b[1] == host.size() &&
         std::equal(host.begin(), host.end(), b.begin() + 2);
}

// Writes UDP replies onto the stream one after another (each write is one frame).
struct uotWriter {
  net::ConnPtr conn;
  std::mutex mu;
};

}  // namespace

Task<void> queueHandler::NewConnection(Context ctx, net::ConnPtr conn, net::Addr source, socks5::Addr destination) {
  (void)ctx;
  (void)source;  // the stream's own remote address is the source
  if (isUOT(destination)) {
    co_await serveUOT(std::move(conn));
    co_return;
  }
  auto cc = adapter::inbound::NewSocket(destination.View(), conn, constant::Type::SHADOWSOCKS, additions_);
  auto st = co_await tcpIn_->Send(std::move(cc));
  if (!st) (void)conn->Close();
}

void queueHandler::NewPacket(socks5::Addr destination, std::shared_ptr<constant::UDPPacket> packet) {
  auto p = adapter::inbound::NewPacket(destination.View(), packet, constant::Type::SHADOWSOCKS, additions_);
  if (!udpIn_->TrySend(std::move(p))) packet->Drop();
}

Task<void> queueHandler::serveUOT(net::ConnPtr conn) {
  // Replies are written from tunnel tasks; a reply waits for the one before it to finish.
  auto writer = std::make_shared<common::task::Channel<int>>(1);
  (void)writer->TrySend(0);
  for (;;) {
    auto buf = common::pool::Get(16384);
    auto f = co_await transport::uot::ReadFrame(*conn, buf.Bytes().subspan(1024));
    if (!f) break;
    auto payload = f->payload;
    auto in = conn->LocalAddr();
    net::AddrPort client = conn->RemoteAddr().ip.value_or(net::AddrPort{});
    auto wb = [conn, writer](std::span<const uint8_t> b, net::AddrPort from) -> Task<Result<size_t>> {
      return writeFrame(conn, writer, b, from);
    };
    auto pkt = std::make_shared<ss::servicePacket>(std::move(buf), payload, client, std::move(in), std::move(wb));
    NewPacket(f->addr, std::move(pkt));
  }
  writer->Close();
  (void)conn->Close();
}

Task<Result<size_t>> queueHandler::writeFrame(net::ConnPtr conn, std::shared_ptr<common::task::Channel<int>> turn,
                                              std::span<const uint8_t> b, net::AddrPort from) {
  auto t = co_await turn->Receive();
  if (!t) co_return Fail("writeBack to closed connection");
  auto st = co_await transport::uot::WriteFrame(*conn, socks5::ParseAddrToSocksAddr(from), b);
  (void)turn->TrySend(0);
  if (!st) co_return Fail(st.error());
  co_return b.size();
}

Result<constant::MultiAddrListenerPtr> New(const config::ShadowsocksServer& cfg, constant::TCPQueue tcpIn,
                                           constant::UDPQueue udpIn, std::optional<Additions> additions) {
  if (!additions) {
    additions = Additions{adapter::inbound::WithInName("DEFAULT-SHADOWSOCKS"), adapter::inbound::WithSpecialRules("")};
  }
  const auto& c = cfg.Cipher;
  if (c != "none" && !ss::IsAEAD(c) && !ss::Is2022(c)) return shadowsocks::New(cfg, std::move(tcpIn), std::move(udpIn));

  auto handler = std::make_shared<queueHandler>(tcpIn, udpIn, std::move(*additions));
  auto service = ss::NewService(c, cfg.Password, kUDPTimeout, handler);
  if (!service) return Fail(service.error());
  return shadowsocks::Serve(cfg, std::move(*service));
}

}  // namespace core::listener::shadowsocks_service
