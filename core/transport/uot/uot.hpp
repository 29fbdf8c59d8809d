// UDP over a stream (version 1 framing): each datagram is an address (type 0 IPv4, 1 IPv6,
// 2 domain name), a big-endian port, a big-endian payload length and the payload.
//
//   auto pc = NewClientConn(stream);              // WriteTo frames, ReadFrom unframes
//   auto d = co_await ReadFrame(*stream, buf);    // the serving side
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/common/net/conn.hpp"
#include "core/common/net/framereader.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::transport::uot {

namespace net = common::net;
using common::task::Task;

// The destination host a client names to ask for UDP over its stream.
inline constexpr std::string_view kMagicAddress = "sp.udp-over-tcp.arpa";

// One datagram read from the stream: its address (in SOCKS form) and payload (inside buf).
struct Frame {
  socks5::Addr addr;
  std::span<uint8_t> payload;
};
// Reads one frame, its progress kept in fr across reads that a deadline or a close cuts short;
// one whose payload is longer than buf is dropped whole and the next is read.
Task<Result<Frame>> ReadFrame(net::Conn& c, net::FrameReader& fr, std::span<uint8_t> buf);
// Writes one frame in a single write.
Task<Status> WriteFrame(net::Conn& c, const socks5::Addr& addr, std::span<const uint8_t> payload);

// The client's packet connection over a stream; one writer at a time.
class ClientConn final : public net::PacketConnOver<net::ConnPtr> {
 public:
  explicit ClientConn(net::ConnPtr c) : PacketConnOver(std::move(c)) {}
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override;

 private:
  net::FrameReader frame_;  // one reader at a time
};

}  // namespace core::transport::uot
