/*
 * Accepts QUIC connections in a background task and spawns the handler for each one; the echo
 * handler spawns one more task for datagrams and one per stream. The loops have no stop flag: each
 * ends when the call it awaits fails, so closing the listener is what ends the accept loop.
 */
#include "testing/quic_server.hpp"

#include <fstream>
#include <sstream>

#include "core/common/net/tcp.hpp"

namespace testing_support {

namespace net = core::common::net;
namespace task = core::common::task;
using task::Context;
using task::Task;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The counter is shared rather than borrowed because this task may still run after the QuicServer
// is gone.
Task<void> acceptLoop(quic::ListenerPtr l, QuicServer::Handler handler, std::shared_ptr<std::atomic<int>> count) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c) co_return;
    count->fetch_add(1);
    task::Spawn(handler(*c), "quic test connection");
  }
}

Task<void> echoStream(quic::StreamPtr s) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await s->Read(buf);
    // The peer's FIN ends the loop here, and CloseWrite then passes the end on to the peer; a
    // failed write returns without it.
    if (!n) break;
    auto w = co_await s->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) co_return;
  }
  (void)s->CloseWrite();
}

Task<void> echoDatagrams(quic::ConnectionPtr c) {
  for (;;) {
    auto d = co_await c->ReceiveDatagram(Context::Background());
    if (!d) co_return;
    (void)c->SendDatagram(*d);
  }
}

Task<void> echoConnection(quic::ConnectionPtr c) {
  // Datagrams need their own task, since the loop below spends its time waiting for streams.
  task::Spawn(echoDatagrams(c), "quic test datagrams");
  for (;;) {
    auto s = co_await c->AcceptStream(Context::Background());
    if (!s) co_return;
    task::Spawn(echoStream(*s), "quic test stream");
  }
}

}  // namespace

Task<void> EchoConnection(quic::ConnectionPtr c) { return echoConnection(std::move(c)); }

quic::ServerConfig QuicServerConfig(const Certificate& cert, std::vector<std::string> alpn) {
  quic::ServerConfig cfg;
  cfg.CertificatePEM = readFile(cert.CertFile);
  cfg.KeyPEM = readFile(cert.KeyFile);
  cfg.NextProtos = std::move(alpn);
  cfg.EnableDatagrams = true;
  return cfg;
}

// A certificate already in cfg wins over cert, whose files only fill in an empty CertificatePEM.
// Every early return leaves listener_ null, which Ready() reports as false.
QuicServer::QuicServer(const Certificate& cert, quic::ServerConfig cfg, Handler handler, uint16_t port)
    : acceptedShared_(std::make_shared<std::atomic<int>>(0)), accepted_(*acceptedShared_) {
  if (cfg.CertificatePEM.empty()) {
    auto base = QuicServerConfig(cert, cfg.NextProtos);
    cfg.CertificatePEM = base.CertificatePEM;
    cfg.KeyPEM = base.KeyPEM;
  }
  auto sock = net::ListenUdp(net::AddrPort{net::IP(boost::asio::ip::address_v4::loopback()), port});
  if (!sock) return;
  // With port 0 the system picks the port, so the address must be read back from the bound socket.
  auto local = (*sock)->LocalAddr();
  if (!local.ip) return;
  addr_ = *local.ip;
  auto l = quic::Listen(*sock, std::move(cfg));
  if (!l) return;
  listener_ = *l;
  task::Spawn(acceptLoop(listener_, std::move(handler), acceptedShared_), "quic test accept");
}

QuicServer::~QuicServer() { Close(); }

net::AddrPort QuicServer::Addr() const { return addr_; }

void QuicServer::Close() {
  // listener_ is not reset, so Ready() tells whether the server started, not whether it is still
  // open.
  if (listener_) (void)listener_->Close();
}

std::unique_ptr<QuicServer> QuicEchoServer(const Certificate& cert, std::vector<std::string> alpn, uint16_t port,
                                           std::vector<uint8_t> resetKey) {
  auto cfg = QuicServerConfig(cert, std::move(alpn));
  cfg.StatelessResetKey = std::move(resetKey);
  return std::make_unique<QuicServer>(cert, std::move(cfg), echoConnection, port);
}

net::PacketConnPtr QuicClientSocket() {
  auto s = net::ListenUdp(net::AddrPort{net::IP(boost::asio::ip::address_v4::loopback()), 0});
  return s ? net::PacketConnPtr(*s) : nullptr;
}

}  // namespace testing_support
