/*
 * Carries datagrams for many addresses over one message stream by putting a binary address in
 * front of each payload. PutPacketAddr and SplitPacketAddr are the two directions of that
 * encoding, and the connection class applies them to every WriteTo and ReadFrom. It relies on the
 * stream keeping message boundaries, as no length is sent.
 */
#include "core/transport/vmess/packetaddr.hpp"

#include <cstring>

#include "core/common/pool/pool.hpp"
#include "core/transport/vmess/streampacket.hpp"

namespace core::transport::vmess {

const Error ErrPacketAddr = Error::Sentinel("packet addr: malformed address");

size_t PacketAddrLen(const net::AddrPort& a) { return net::Unmap(a.addr).is_v4() ? 1 + 4 + 2 : 1 + 16 + 2; }

size_t PutPacketAddr(std::span<uint8_t> out, const net::AddrPort& a) {
  net::IP ip = net::Unmap(a.addr);
  size_t n = PacketAddrLen(a);
  // Too little room returns 0 with nothing written.
  if (out.size() < n) return 0;
  if (ip.is_v4()) {
    out[0] = PacketAddrTypeIPv4;
    auto b = ip.to_v4().to_bytes();
    std::memcpy(out.data() + 1, b.data(), 4);
  } else {
    out[0] = PacketAddrTypeIPv6;
    auto b = ip.to_v6().to_bytes();
    std::memcpy(out.data() + 1, b.data(), 16);
  }
  out[n - 2] = static_cast<uint8_t>(a.port >> 8);
  out[n - 1] = static_cast<uint8_t>(a.port);
  return n;
}

Result<std::pair<net::AddrPort, std::span<const uint8_t>>> SplitPacketAddr(std::span<const uint8_t> b) {
  if (b.empty()) return Fail(ErrPacketAddr);
  net::AddrPort a;
  size_t n = 0;
  // Type and length are tested together, so a known type with too few bytes also ends in the
  // error. A payload of zero bytes is accepted.
  if (b[0] == PacketAddrTypeIPv4 && b.size() >= 1 + 4 + 2) {
    net::IPv4::bytes_type v4;
    std::memcpy(v4.data(), b.data() + 1, 4);
    a.addr = net::IPv4(v4);
    n = 1 + 4 + 2;
  } else if (b[0] == PacketAddrTypeIPv6 && b.size() >= 1 + 16 + 2) {
    net::IPv6::bytes_type v6;
    std::memcpy(v6.data(), b.data() + 1, 16);
    a.addr = net::IPv6(v6);
    n = 1 + 16 + 2;
  } else {
    return Fail(ErrPacketAddr);
  }
  a.port = static_cast<uint16_t>(b[n - 2] << 8 | b[n - 1]);
  // The payload is a view into b and lives no longer than it.
  return std::pair{a, b.subspan(n)};
}

namespace {

class PacketAddrConn final : public StreamPacketConn {
 public:
  explicit PacketAddrConn(net::ConnPtr stream) : StreamPacketConn(std::move(stream)) {}

  // The buffer must hold the prefix too: a 1500-byte payload from an IPv4 address needs 1507
  // bytes.
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    // One message is one datagram: read it in place and move the payload to the front.
    auto n = co_await stream_->Read(buf);
    if (!n) co_return Fail(n.error());
    auto split = SplitPacketAddr(buf.first(*n));
    if (!split) co_return Fail(split.error());
    auto [from, payload] = *split;
    size_t len = payload.size();
    // Source and destination overlap in the same buffer, hence memmove.
    if (len > 0) std::memmove(buf.data(), payload.data(), len);
    co_return std::pair{len, from};
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) override {
    size_t head = PacketAddrLen(to);
    size_t need = head + buf.size();
    // Prefix and payload go out in a single Write, since each Write is one datagram. Messages
    // above the pool's limit get a buffer of their own.
    common::pool::Buffer msg =
        need <= size_t(common::pool::kMaxSize) ? common::pool::Get(int64_t(need)) : common::pool::Buffer(need);
    PutPacketAddr(msg.Bytes(), to);
    if (!buf.empty()) std::memcpy(msg.data() + head, buf.data(), buf.size());
    auto w = co_await stream_->Write(msg.Bytes().first(need));
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
};

}  // namespace

net::PacketConnPtr NewPacketAddrConn(net::ConnPtr stream) {
  return std::make_shared<PacketAddrConn>(std::move(stream));
}

}  // namespace core::transport::vmess
