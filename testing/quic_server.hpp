// QUIC servers on the core's own QUIC layer, on 127.0.0.1, for tests.
//
//   testing_support::QuicEchoServer echo(cert, {"echo"});   // echoes streams and datagrams
//   quic::Dial(ctx, socket, echo.Addr(), cfg) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/quic/conn.hpp"
#include "testing/tls_server.hpp"

namespace testing_support {

namespace quic = core::transport::quic;

// Runs handler for every connection accepted on 127.0.0.1 (port 0 or the given one).
class QuicServer {
 public:
  using Handler = std::function<core::common::task::Task<void>(quic::ConnectionPtr)>;
  QuicServer(const Certificate& cert, quic::ServerConfig cfg, Handler handler, uint16_t port = 0);
  ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  bool Ready() const { return listener_ != nullptr; }
  core::common::net::AddrPort Addr() const;
  // Closes the listener and every connection (application code 0).
  void Close();
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  quic::ListenerPtr listener_;
  std::shared_ptr<std::atomic<int>> acceptedShared_;
  std::atomic<int>& accepted_;
  core::common::net::AddrPort addr_;
};

// Echoes every bidirectional stream (until its FIN) and every datagram.
std::unique_ptr<QuicServer> QuicEchoServer(const Certificate& cert, std::vector<std::string> alpn, uint16_t port = 0,
                                           std::vector<uint8_t> resetKey = {});

// Echoes c's bidirectional streams (each until its FIN) and its datagrams: QuicEchoServer's
// handler.
core::common::task::Task<void> EchoConnection(quic::ConnectionPtr c);

// The server config for cert's files.
quic::ServerConfig QuicServerConfig(const Certificate& cert, std::vector<std::string> alpn);

// A client socket on 127.0.0.1.
core::common::net::PacketConnPtr QuicClientSocket();

}  // namespace testing_support
