// A TLS client session over any Conn, itself a Conn.
//
//   auto tls = tls::Client(tcp, cfg);                        // no I/O yet
//   if (auto st = co_await tls->Handshake(ctx); !st) ...     // or let the first Read/Write do it
//   co_await tls->Write(request);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"
#include "core/component/tls/config.hpp"

namespace core::component::tls {

namespace net = common::net;
using common::task::Context;
using common::task::Task;

struct HelloSpec;  // the shape of a browser-like ClientHello (fingerprint.hpp)

// What the handshake settled.
struct ConnectionState {
  bool HandshakeComplete = false;
  uint16_t Version = 0;            // 0x0303 TLS 1.2, 0x0304 TLS 1.3
  std::string CipherSuite;         // OpenSSL's name of the cipher suite
  std::string NegotiatedProtocol;  // the ALPN choice, empty without one
  std::string ServerName;
  std::vector<std::vector<uint8_t>> PeerCertificates;  // DER, as the server sent them
};

class TlsConn : public net::Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  ~TlsConn() override;

  // Runs the handshake once, bounded by ctx; later calls, and every Read and Write, see the
  // first outcome. A rejected certificate fails with the verifier's error (for a pin,
  // "certificate fingerprints do not match").
  Task<Status> Handshake(Context ctx);
  // Valid once Handshake succeeded.
  ConnectionState State() const;
  const net::ConnPtr& Underlying() const;

  // The handshake runs first when it has not yet (with the connection's deadlines as its only
  // limit). Read fails with ErrEOF at the end of the session.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Closes the underlying connection (no close_notify is sent).
  Status Close() override;
  // Half-closes the underlying connection.
  Status CloseWrite() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  // Deadlines are the underlying connection's.
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;
  common::task::Executor GetExecutor() const override;

  struct Impl;

 protected:
  // A null spec makes a standard client that honours every setting of cfg; a spec makes one
  // that takes only the roots, server name, skip flag, verifier and version cap from cfg and the rest
  // (versions, cipher suites, groups, ALPN, extensions) from the hello profile.
  static Result<std::unique_ptr<Impl>> makeImpl(net::ConnPtr inner, const Config& cfg, const HelloSpec* spec);
  explicit TlsConn(std::unique_ptr<Impl> impl);
  // Replaces the offered application protocols; only before the handshake.
  Status setAlpn(const std::vector<std::string>& protos);

 private:
  friend Result<std::shared_ptr<TlsConn>> Client(net::ConnPtr inner, const Config& cfg);
  std::unique_ptr<Impl> impl_;
};
using TlsConnPtr = std::shared_ptr<TlsConn>;

// A standard TLS client over inner (TLS 1.2 and 1.3). No I/O happens here.
Result<TlsConnPtr> Client(net::ConnPtr inner, const Config& cfg);

}  // namespace core::component::tls
