// The older Shadowsocks server inbound: any cipher of the system's own table (the stream
// ciphers in particular), and the listening part that both Shadowsocks inbounds share.
//
//   auto l = New(cfg, tcpIn, udpIn);                        // Result<MultiAddrListenerPtr>
//   auto [listen, cipher, password] = *ParseSSURL(ssConfig);
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/net/tcp.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/config/shadowsocks.hpp"
#include "core/transport/shadowsocks/method/service.hpp"

namespace core::listener::shadowsocks {

namespace net = common::net;

// TCP listeners and UDP sockets on every listen address, each with its task, feeding one service.
class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::ShadowsocksServer cfg, transport::shadowsocks::method::ServicePtr service)
      : config_(std::move(cfg)), service_(std::move(service)) {}
  ~Listener() override { (void)Close(); }
  // The TCP addresses, then the UDP ones.
  std::vector<net::Addr> AddrList() const override;
  // Closes the TCP listeners, then the UDP sockets; the last error met is returned. The tasks
  // end instead of retrying.
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  friend Result<constant::MultiAddrListenerPtr> Serve(const config::ShadowsocksServer&,
                                                      transport::shadowsocks::method::ServicePtr);
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  config::ShadowsocksServer config_;
  std::vector<std::shared_ptr<net::TcpListenerGroup>> listeners_;
  std::vector<std::shared_ptr<net::UdpConn>> udpListeners_;
  transport::shadowsocks::method::ServicePtr service_;
};

// Opens, for each listen address in order, a UDP socket and a TCP listener (with the inbound
// TCP Fast Open setting) and starts their tasks. When an address fails, what was opened for
// the earlier ones is closed before the error returns.
Result<constant::MultiAddrListenerPtr> Serve(const config::ShadowsocksServer& cfg,
                                             transport::shadowsocks::method::ServicePtr service);

// PickCipher of the cipher and password (its error is returned), then Serve; connections and
// datagrams carry inbound type ShadowSocks and the additions.
Result<constant::MultiAddrListenerPtr> New(const config::ShadowsocksServer& cfg, constant::TCPQueue tcpIn,
                                           constant::UDPQueue udpIn, adapter::inbound::Additions additions);

// ss://cipher:password@listen[,listen...] to its listen text, cipher and password (both
// percent-decoded; empty without user information).
struct SSURL {
  std::string Listen, Cipher, Password;
};
Result<SSURL> ParseSSURL(std::string_view text);

// "a:1,b:2" split at the commas, each resolved to a socket address ("" host: every address).
Result<std::vector<net::AddrPort>> listenAddrs(std::string_view listen);

}  // namespace core::listener::shadowsocks
