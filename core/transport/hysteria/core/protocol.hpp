// The records of the Hysteria protocol (version 3 of its wire format): big-endian, packed, each
// text preceded by its 16-bit length. The control stream carries the hellos, every other stream
// starts with a request and its answer, and each QUIC datagram holds one udpMessage.
//
//   std::vector<uint8_t> out;
//   clientRequest{.Host = "example.org", .Port = 443}.AppendTo(out);
//   auto resp = co_await ReadServerResponse(*stream);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"

namespace core::transport::hysteria::core {

namespace net = common::net;
using common::task::Task;

inline constexpr uint8_t kProtocolVersion = 3;
// Close codes of the client's QUIC connection.
inline constexpr uint64_t kCloseNoError = 0;
inline constexpr uint64_t kCloseProtocolError = 1;
inline constexpr uint64_t kCloseAuthError = 2;

struct clientHello {
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::vector<uint8_t> Auth;
  // Fails for an Auth longer than a 16-bit length can say.
  Status AppendTo(std::vector<uint8_t>& out) const;
};

struct serverHello {
  bool OK = false;
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::string Message;
  Status AppendTo(std::vector<uint8_t>& out) const;
};

struct clientRequest {
  bool UDP = false;
  std::string Host;
  uint16_t Port = 0;
  Status AppendTo(std::vector<uint8_t>& out) const;
};

struct serverResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
  Status AppendTo(std::vector<uint8_t>& out) const;
};

struct udpMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::vector<uint8_t> Data;

  size_t HeaderSize() const { return 14 + Host.size(); }
  size_t Size() const { return HeaderSize() + Data.size(); }
  Status AppendTo(std::vector<uint8_t>& out) const;
};

// "host:port" with the host in brackets when it holds a ':' (an IPv6 address).
std::string AddrText(const std::string& host, uint16_t port);

// One whole message from a datagram; none when it is cut short.
std::optional<udpMessage> ParseUDPMessage(std::span<const uint8_t> d);

// Each reads exactly its record from the stream (an error when it ends first).
Task<Result<clientHello>> ReadClientHello(net::Conn& c);  // after the version byte
Task<Result<serverHello>> ReadServerHello(net::Conn& c);
Task<Result<clientRequest>> ReadClientRequest(net::Conn& c);
Task<Result<serverResponse>> ReadServerResponse(net::Conn& c);

}  // namespace core::transport::hysteria::core
