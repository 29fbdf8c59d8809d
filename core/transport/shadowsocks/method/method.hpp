// The Shadowsocks methods, client side: "none" (also "plain", "dummy"), the stream ciphers,
// the AEAD ciphers and the 2022 methods, chosen by exact name.
//
//   auto m = NewMethod("aes-128-gcm", password);                // Result<MethodPtr>
//   auto c = co_await (*m)->DialConn(tcp, dest);                 // request header sent now
//   auto e = (*m)->DialEarlyConn(tcp, dest);                     // header rides the first write
//   auto pc = (*m)->DialPacketConn(udp, serverAddr);             // every datagram to the server
#pragma once

#include <memory>
#include <string_view>

#include "core/common/net/conn.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::transport::shadowsocks::method {

namespace net = common::net;
using common::task::Task;
using socks5::Addr;

class Method {
 public:
  virtual ~Method() = default;
  // Wraps a stream to the server and sends the request for dest at once.
  virtual Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, Addr dest) const = 0;
  // Wraps a stream to the server; the request goes out with the first write.
  virtual net::ConnPtr DialEarlyConn(net::ConnPtr c, Addr dest) const = 0;
  // Wraps a UDP socket: each datagram carries its destination and goes to server; replies
  // report the address they came from.
  virtual net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, net::AddrPort server) const = 0;
};
using MethodPtr = std::shared_ptr<const Method>;

// Fails with "shadowsocks: unsupported method NAME", or for the 2022 methods when the password
// is not base64 keys of the method's key length.
Result<MethodPtr> NewMethod(std::string_view name, std::string_view password);

// The method names, as the platform accepts them.
bool IsNone(std::string_view name);
bool IsStream(std::string_view name);
bool IsAEAD(std::string_view name);
bool Is2022(std::string_view name);

}  // namespace core::transport::shadowsocks::method
