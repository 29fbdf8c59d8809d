// The VMess outbound adapter: a TCP connection to the server, TLS when configured, then the
// VMess request; UDP inside the stream as plain VMess UDP (one destination), XUDP (every
// datagram with its address) or packet-address (the same, announced by a marker destination).
//
//   auto v = NewVmess(option);                                      // Result<std::shared_ptr<Vmess>>
//   auto c = co_await (*v)->DialContext(ctx, metadata, {});
//   auto pc = co_await (*v)->ListenPacketContext(ctx, udpMetadata, {});
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/adapter/outbound/vmess_option.hpp"
#include "core/common/errors/errors.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/event.hpp"
#include "core/transport/gun/gun.hpp"
#include "core/transport/vmess/client.hpp"
#include "core/transport/vmess/writelock.hpp"

namespace core::adapter::outbound {

class Vmess final : public streamAdapter {
 public:
  Vmess(BaseOption base, VmessOption option, std::shared_ptr<const transport::vmess::Client> client);

  // With the shared gRPC transport and no dial options, a tunnel on it; otherwise a dial.
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override;

  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }

  // The packet connection over a stream that StreamConn returned for UDP; never fails.
  PacketConnPtr ListenPacketOnStreamConn(net::ConnPtr c, const Metadata& metadata) const;

  const VmessOption& Option() const { return option_; }

 private:
  Task<Result<net::ConnPtr>> streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) override;
  // Resolves a UDP destination given by name into metadata, and swaps in the packet-address
  // marker when that encoding is on.
  Task<Result<MetadataPtr>> udpTarget(Context ctx, MetadataPtr metadata) const;

  // The server's host name, and the TLS server name the options give.
  std::string host() const;
  std::string serverName() const;

  VmessOption option_;
  std::shared_ptr<const transport::vmess::Client> client_;
  component::tls::Config gunTLSConfig_;
  transport::gun::Config gunConfig_;
  transport::gun::TransportWrapPtr transport_;  // "grpc" only

  friend Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);
};

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

// Serialises the writes of a packet connection whose stream takes one writer at a time.
class threadSafePacketConn final : public net::PacketConnWrapper {
 public:
  explicit threadSafePacketConn(net::PacketConnPtr pc) : PacketConnWrapper(std::move(pc)) {}
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;

 private:
  transport::vmess::WriteLock access_;
};

// Plain VMess UDP: the stream carries datagrams to and from its one destination rAddr only.
class vmessPacketConn final : public net::PacketConn {
 public:
  vmessPacketConn(net::ConnPtr c, net::AddrPort rAddr) : Conn_(std::move(c)), rAddr_(rAddr) {}
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;
  Status Close() override { return Conn_->Close(); }
  net::Addr LocalAddr() const override { return Conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return Conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return Conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return Conn_->SetWriteDeadline(t); }
  common::task::Executor GetExecutor() const override { return Conn_->GetExecutor(); }

 private:
  net::ConnPtr Conn_;
  net::AddrPort rAddr_;
  transport::vmess::WriteLock access_;
};

}  // namespace core::adapter::outbound
