// The Shadowsocks methods, server side: services for "none", the AEAD ciphers and the 2022
// methods. A service reads each request and calls its handler with the decoded destination.
//
//   auto s = NewService("aes-128-gcm", password, 300s, 30s, handler);   // Result<ServicePtr>
//   co_await (*s)->NewConnection(ctx, accepted, accepted->RemoteAddr());
//   (*s)->NewPacket(udpSocket, std::move(buf), n, sender);
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/common/net/conn.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/context.hpp"
#include "core/constant/udp.hpp"
#include "core/transport/shadowsocks/core/cipher.hpp"
#include "core/transport/shadowsocks/method/method.hpp"

namespace core::transport::shadowsocks::method {

using common::task::Context;

class Handler {
 public:
  virtual ~Handler() = default;
  // A decoded stream to destination; conn is the handler's from here on.
  virtual Task<void> NewConnection(Context ctx, net::ConnPtr conn, net::Addr source, Addr destination) = 0;
  // One decoded datagram; its WriteBack answers the client. Must not wait.
  virtual void NewPacket(Addr destination, std::shared_ptr<constant::UDPPacket> packet) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

class Service {
 public:
  virtual ~Service() = default;
  // Reads the request on conn and hands it on. A request that does not authenticate gets no
  // answer a prober could tell apart: the stream is read and discarded for a random 10 to 30
  // seconds, then closed. The failure is returned after that.
  virtual Task<Status> NewConnection(Context ctx, net::ConnPtr conn, net::Addr source) = 0;
  // One datagram from source received on sock, in buf's first n bytes. Undecodable ones are
  // dropped without an answer.
  virtual void NewPacket(net::PacketConnPtr sock, common::pool::Buffer buf, size_t n, net::AddrPort source) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// "none", the five AEAD names and the three 2022 names, exactly; any other name fails with
// "shadowsocks: unsupported method NAME". udpTimeout: how long a client's UDP mapping stays
// without traffic; handshakeTimeout: the time a client has to send its request.
Result<ServicePtr> NewService(std::string_view method, std::string_view password, std::chrono::seconds udpTimeout,
                              std::chrono::seconds handshakeTimeout, HandlerPtr handler);

// Drains conn for a random 10 to 30 seconds (or until the peer closes), then closes it.
Task<void> RejectQuietly(net::ConnPtr conn);

// A received datagram handed to the tunnel: the payload inside its pooled buffer and the way
// back to the client.
class servicePacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  using WriteBackFn = std::function<Task<Result<size_t>>(std::span<const uint8_t>, net::AddrPort)>;
  servicePacket(common::pool::Buffer buf, std::span<const uint8_t> payload, net::AddrPort client, net::Addr in,
                WriteBackFn writeBack)
      : buf_(std::move(buf)),
        payload_(payload),
        client_(client),
        in_(std::move(in)),
        writeBack_(std::move(writeBack)) {}
  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override {
    buf_ = {};
    payload_ = {};
  }
  net::Addr LocalAddr() const override { return {"udp", client_, ""}; }
  net::Addr InAddr() const override { return in_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort addr) override;

 private:
  common::pool::Buffer buf_;
  std::span<const uint8_t> payload_;
  net::AddrPort client_;
  net::Addr in_;
  WriteBackFn writeBack_;
};

// A service over any cipher of the system's own table (the older listener's), or the
// pass-through cipher for "none".
namespace core_ = ::core::transport::shadowsocks::core;
ServicePtr NewCipherService(std::shared_ptr<const core_::Cipher> cipher, std::chrono::seconds handshakeTimeout,
                            HandlerPtr handler);

Result<ServicePtr> New2022Service(std::string_view method, std::string_view password, std::chrono::seconds udpTimeout,
                                  std::chrono::seconds handshakeTimeout, HandlerPtr handler);

}  // namespace core::transport::shadowsocks::method
