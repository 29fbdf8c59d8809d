/*
 * Builds the packet connection a QUIC client dials over, dials, and ties the two lifetimes
 * together. QUICDial resolves the server, gets a packet connection from quicPacketConn, counts it
 * in a process-wide counter and runs the handshake. A failed dial closes the packet connection at
 * once. A successful one starts a watcher task that waits for the connection to end and then
 * closes the packet connection after a short grace, while the caller receives a wrapper whose
 * destruction ends the connection.
 */
#include "core/transport/hysteria/transport/client.hpp"

#include <atomic>

#include "core/common/task/context.hpp"

#include "core/common/format/format.hpp"
#include "core/common/net/tcp.hpp"
#include "core/transport/hysteria/conns/udp/hop.hpp"
#include "core/transport/hysteria/conns/udp/obfs.hpp"
#include "core/transport/hysteria/conns/wechat/wechat.hpp"

namespace core::transport::hysteria::transport {

namespace task = common::task;
using common::format::Errorf;

namespace {

// Goes up in QUICDial once a packet connection exists, and down either when the dial fails or
// after the delayed close, so each increment is paired with one decrement.
std::atomic<int> gLivePacketConns{0};

// The connection's last packets (its close among them) are queued to the socket when it ends
// and go out from the socket's task a moment later: the socket stays open that long.
constexpr auto kCloseGrace = std::chrono::milliseconds(100);

// Closes pc after the grace; counts it as gone then.
void closeAfterQueued(const net::PacketConnPtr& pc) {
  // The lambda takes pc as a parameter, not a capture: the coroutine frame then owns its copy,
  // while captures would die with the temporary lambda before the sleep ends.
  common::task::Spawn(
      pc->GetExecutor(),
      [](net::PacketConnPtr pc) -> Task<void> {
        (void)co_await task::Sleep(task::Context::Background(), kCloseGrace);
        (void)pc->Close();
        // Lowered only after Close, so a connection still in its grace period counts as live.
        gLivePacketConns.fetch_sub(1);
      }(pc),
      "hysteria packet conn close");
}

// The QUIC connection as the client holds it: when the last copy goes the connection is closed,
// and whenever it ends (closed, timed out, reset) its packet connection is closed with it.
class ownedConnection final : public quic::Connection {
 public:
  ownedConnection(quic::ConnectionPtr c, net::PacketConnPtr pc) : c_(std::move(c)), pc_(std::move(pc)) {}
  // The watcher task also holds the inner connection, so dropping c_ alone would not end it. This
  // explicit close lets Done complete there, which then releases the packet connection.
  ~ownedConnection() override { (void)c_->CloseWithError(0); }
  Task<Result<quic::StreamPtr>> OpenStream(task::Context ctx) override { return c_->OpenStream(ctx); }
  Task<Result<quic::StreamPtr>> OpenUniStream(task::Context ctx) override { return c_->OpenUniStream(ctx); }
  Result<quic::StreamPtr> TryOpenStream() override { return c_->TryOpenStream(); }
  Result<quic::StreamPtr> TryOpenUniStream() override { return c_->TryOpenUniStream(); }
  Task<Result<quic::StreamPtr>> AcceptStream(task::Context ctx) override { return c_->AcceptStream(ctx); }
  Task<Result<quic::StreamPtr>> AcceptUniStream(task::Context ctx) override { return c_->AcceptUniStream(ctx); }
  Status SendDatagram(std::span<const uint8_t> data) override { return c_->SendDatagram(data); }
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram(task::Context ctx) override { return c_->ReceiveDatagram(ctx); }
  Status CloseWithError(uint64_t code, std::string_view reason) override { return c_->CloseWithError(code, reason); }
  std::optional<Error> Err() const override { return c_->Err(); }
  Task<Status> Done() override { return c_->Done(); }
  quic::ConnectionState State() const override { return c_->State(); }
  net::AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetCongestionController(quic::CongestionControllerPtr cc) override {
    return c_->SetCongestionController(std::move(cc));
  }

 private:
  quic::ConnectionPtr c_;
  net::PacketConnPtr pc_;
};

// Closes pc once c has ended; holds the connection only as long as it is open.
Task<void> closeWithConnection(quic::ConnectionPtr c, net::PacketConnPtr pc) {
  (void)co_await c->Done();
  closeAfterQueued(pc);
}

}  // namespace

int LivePacketConns() { return gLivePacketConns.load(); }

Task<Result<net::PacketConnPtr>> ClientTransport::quicPacketConn(std::string protocol, net::AddrPort server,
                                                                 std::string serverText, std::string serverPorts,
                                                                 obfs::ObfuscatorPtr obfs, Duration hopInterval,
                                                                 utils::PacketDialerPtr dialer) const {
  if (protocol.empty() || protocol == "udp") {
    if (!serverPorts.empty()) {
      auto hop = co_await conns::udp::NewObfsUDPHopClientPacketConn(serverText, serverPorts, hopInterval,
                                                                    std::move(obfs), std::move(dialer));
      if (!hop) co_return Fail(hop.error());
      co_return net::PacketConnPtr(std::move(*hop));
    }
    auto pc = co_await dialer->ListenPacket(server);
    if (!pc) co_return Fail(pc.error());
    if (obfs) co_return net::PacketConnPtr(std::make_shared<conns::udp::ObfsUDPConn>(std::move(*pc), std::move(obfs)));
    co_return std::move(*pc);
  }
  if (protocol == "wechat-video") {
    auto pc = co_await dialer->ListenPacket(server);
    if (!pc) co_return Fail(pc.error());
    if (!obfs) obfs = std::make_shared<obfs::DummyObfuscator>();
    co_return net::PacketConnPtr(conns::wechat::NewObfsWeChatUDPConn(std::move(*pc), std::move(obfs)));
  }
  if (protocol == "faketcp") co_return Fail(Error("faketcp is not supported on this platform"));
  co_return Fail(Errorf("unsupported protocol: %s", protocol));
}

Task<Result<net::ConnPtr>> ClientTransport::DialTCP(net::AddrPort addr) const {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), DialerTimeout);
  auto c = co_await net::DialTcp(ctx, addr);
  cancel();
  co_return c;
}

Result<net::PacketConnPtr> ClientTransport::ListenUDP() const {
  // Port 0 lets the system pick a free port.
  auto s = net::ListenUdp(net::AddrPort{net::IP(boost::asio::ip::address_v6::any()), 0});
  if (!s) return Fail(s.error());
  return net::PacketConnPtr(*s);
}

Task<Result<quic::ConnectionPtr>> ClientTransport::QUICDial(std::string protocol, std::string server,
                                                            std::string serverPorts, quic::Config cfg,
                                                            obfs::ObfuscatorPtr obfs, Duration hopInterval,
                                                            utils::PacketDialerPtr dialer) const {
  auto remote = co_await dialer->RemoteAddr(server);
  if (!remote) co_return Fail(remote.error());
  // obfs is moved because this is its last use; dialer is copied because its context is needed for
  // the dial below.
  auto pc = co_await quicPacketConn(protocol, *remote, server, serverPorts, std::move(obfs), hopInterval, dialer);
  if (!pc) co_return Fail(pc.error());
  gLivePacketConns.fetch_add(1);
  // A hopping connection reports every datagram as from the address it resolved itself.
  if (auto* hop = dynamic_cast<conns::udp::ObfsUDPHopClientPacketConn*>(pc->get())) *remote = hop->ServerAddr();
  // For "h.test:443" the name becomes "h.test". A name set by the caller is kept, and if the split
  // fails the name stays empty.
  if (cfg.ServerName.empty()) {
    if (auto hp = net::SplitHostPort(server)) cfg.ServerName = hp->first;
  }
  cfg.Allow0RTT = false;
  cfg.KeepSocket = true;
  auto ctx = dialer->Context();
  auto conn = co_await quic::Dial(ctx, *pc, *remote, std::move(cfg));
  // No watcher exists yet on this path, so the close and the decrement happen here, without the
  // grace.
  if (!conn) {
    (void)(*pc)->Close();
    gLivePacketConns.fetch_sub(1);
    co_return Fail(conn.error());
  }
  auto ex = (*pc)->GetExecutor();
  // The watcher gets the inner connection, not the wrapper: holding the wrapper would keep its
  // destructor from running when the caller drops the last copy. Both pointers are copied here,
  // before the next statement moves them.
  task::Spawn(ex, closeWithConnection(*conn, *pc), "hysteria packet conn");
  co_return quic::ConnectionPtr(std::make_shared<ownedConnection>(std::move(*conn), std::move(*pc)));
}

}  // namespace core::transport::hysteria::transport
