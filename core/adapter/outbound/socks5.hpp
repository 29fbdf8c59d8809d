// The SOCKS5 adapter: TCP through a SOCKS5 server's CONNECT and, with `udp`, datagrams through
// its UDP relay (UDP ASSOCIATE), optionally inside TLS and with user-name and password login.
//
//   auto s = NewSocks5(option);                                       // Result<std::shared_ptr<Socks5>>
//   auto c = co_await (*s)->DialContext(ctx, metadata, {});
//   auto pc = co_await (*s)->ListenPacketContext(ctx, metadata, {});   // one UDP association
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/adapter/outbound/base.hpp"
#include "core/adapter/outbound/basic_option.hpp"
#include "core/adapter/outbound/proxy_dial.hpp"
#include "core/common/net/upstream.hpp"
#include "core/component/tls/config.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::adapter::outbound {

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
};
STRUCTURE_FIELDS(Socks5Option, Embed(&Socks5Option::Basic), Field("name", &Socks5Option::Name),
                 Field("server", &Socks5Option::Server), Field("port", &Socks5Option::Port),
                 Field("username,omitempty", &Socks5Option::UserName),
                 Field("password,omitempty", &Socks5Option::Password), Field("tls,omitempty", &Socks5Option::TLS),
                 Field("udp,omitempty", &Socks5Option::UDP),
                 Field("skip-cert-verify,omitempty", &Socks5Option::SkipCertVerify),
                 Field("fingerprint,omitempty", &Socks5Option::Fingerprint));

class Socks5 final : public streamAdapter {
 public:
  Socks5(BaseOption base, const Socks5Option& option, component::tls::ConfigPtr tlsConfig);

  // One UDP association: alive while its control connection is; closing the packet
  // connection ends it, and so does the server closing the control connection.
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override;

 private:
  // TLS (when configured) and the CONNECT handshake for metadata's destination.
  Task<Result<net::ConnPtr>> streamConn(Context ctx, net::ConnPtr c, MetadataPtr metadata) override;
  // An open association: the control connection and the relay's UDP address.
  struct association {
    net::ConnPtr control;
    net::AddrPort relay;
  };
  // Dials the server, runs TLS and the UDP ASSOCIATE handshake; the connection is closed on
  // every failing way out.
  Task<Result<association>> associate(Context ctx, constant::DialOptions opts);
  Task<Result<PacketConnPtr>> listenPacket(Context ctx, MetadataPtr metadata, constant::DialOptions opts);
  // The login for the handshakes: present when a user name is set (the password may be empty).
  std::optional<transport::socks5::User> user() const;

  std::string user_;
  std::string pass_;
  bool tls_;
  bool skipCertVerify_;
  component::tls::ConfigPtr tlsConfig_;  // only with `tls`
};

// Builds the adapter; fails when the fingerprint does not convert.
Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

// The packet connection of one UDP association: datagrams go to the relay address rAddr with
// the SOCKS UDP header and are taken only from there.
class socksPacketConn final : public net::PacketConnOver<net::PacketConnPtr> {
 public:
  socksPacketConn(net::PacketConnPtr pc, net::AddrPort rAddr, net::ConnPtr tcpConn)
      : PacketConnOver(std::move(pc)), rAddr_(rAddr), tcpConn_(std::move(tcpConn)) {}

  // One datagram from the relay, its header removed: the payload moved to the front of buf
  // and the address of the other end. A datagram that does not decode fails this read only.
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  // Sends buf to `to` through the relay; returns buf's size.
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;
  // Closes the control connection, then the UDP socket.
  Status Close() override;

 private:
  net::AddrPort rAddr_;
  net::ConnPtr tcpConn_;
};

}  // namespace core::adapter::outbound
