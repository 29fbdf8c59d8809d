#include "core/transport/snell/packet.hpp"

#include <algorithm>
#include <cstring>

#include "core/common/pool/pool.hpp"

namespace core::transport::snell {

const Error ErrInsufficientUDPLength = Error::Sentinel("insufficient UDP length");
const Error ErrIPVersionInvalid = Error::Sentinel("ip version invalid");

namespace {

// One packet: 0x01, the Snell form of the SOCKS address, the payload; one write.
Task<Result<size_t>> writeOnePacket(net::Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload) {
  const auto a = addr.Bytes();
  auto buf = common::pool::GetBuffer();
  buf->WriteByte(0x01);
  switch (addr.Type()) {
    case socks5::AtypIPv4:
      buf->WriteByte(0x00);
      buf->WriteByte(0x04);
      buf->Write(a.subspan(1));  // address and port
      break;
    case socks5::AtypDomainName:
      buf->Write(a.subspan(1));  // length, name and port
      break;
    case socks5::AtypIPv6:
      buf->WriteByte(0x00);
      buf->WriteByte(0x06);
      buf->Write(a.subspan(1));
      break;
    default:
      co_return Fail("snell: packet destination has no address");
  }
  buf->Write(payload);
  auto n = co_await w.Write(buf->Bytes());
  if (!n) co_return Fail(n.error());
  co_return payload.size();
}

}  // namespace

Task<Result<size_t>> WritePacket(net::Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload) {
  // The command byte and the address share the chunk with the payload: each piece is cut so
  // that its whole packet fits one chunk (the Snell address is as long as the SOCKS one, or
  // one byte longer for an IP).
  const size_t overhead = 1 + addr.size() + (addr.Type() == socks5::AtypDomainName ? 0 : 1);
  if (addr.size() < 3 || overhead >= kMaxPacketPayload) co_return Fail("snell: packet destination has no address");
  const size_t most = kMaxPacketPayload - overhead;
  if (payload.size() <= most) co_return co_await writeOnePacket(w, addr, payload);
  size_t done = 0;
  while (done < payload.size()) {
    const auto piece = payload.subspan(done, std::min(most, payload.size() - done));
    auto n = co_await writeOnePacket(w, addr, piece);
    if (!n) co_return Fail(n.error());
    done += piece.size();
  }
  co_return payload.size();
}

namespace {

// One packet read into buf and its payload copied to dst; nothing when the payload is larger
// than dst (the packet is dropped whole).
[[gnu::noinline]] Task<Result<std::optional<std::pair<size_t, net::AddrPort>>>> readOnePacket(net::Conn& r,
                                                                                              std::span<uint8_t> buf,
                                                                                              std::span<uint8_t> dst) {
  auto got = co_await r.Read(buf);
  if (!got) co_return Fail(got.error());
  const auto pkt = buf.first(*got);
  if (pkt.empty()) co_return Fail(ErrInsufficientUDPLength);
  net::AddrPort src;
  size_t start = 0;
  if (pkt[0] == 0x04) {
    if (pkt.size() < 7) co_return Fail(ErrInsufficientUDPLength);
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), pkt.data() + 1, 4);
    src = {boost::asio::ip::address_v4(ip), static_cast<uint16_t>(pkt[5] << 8 | pkt[6])};
    start = 7;
  } else if (pkt[0] == 0x06) {
    if (pkt.size() < 19) co_return Fail(ErrInsufficientUDPLength);
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), pkt.data() + 1, 16);
    src = {boost::asio::ip::address_v6(ip), static_cast<uint16_t>(pkt[17] << 8 | pkt[18])};
    start = 19;
  } else {
    co_return Fail(ErrIPVersionInvalid);
  }
  const size_t n = pkt.size() - start;
  if (n > dst.size()) co_return std::optional<std::pair<size_t, net::AddrPort>>();  // dropped whole
  std::memcpy(dst.data(), pkt.data() + start, n);
  co_return std::optional(std::pair{n, src});
}

}  // namespace

Task<Result<std::pair<size_t, net::AddrPort>>> ReadPacket(net::Conn& r, std::span<uint8_t> dst) {
  auto buf = common::pool::Get(kPacketBuffer);
  for (;;) {
    auto one = co_await readOnePacket(r, buf.Bytes(), dst);
    if (!one) co_return Fail(one.error());
    if (*one) co_return **one;
  }
}

packetConn::packetConn(SnellPtr s) : PacketConnOver(std::move(s)) {
  if (auto* aead = dynamic_cast<shadowaead::Conn*>(held_->Upstream().get())) aead->SetChunkPerRead(true);
}

Task<Result<std::pair<size_t, net::AddrPort>>> packetConn::ReadFrom(std::span<uint8_t> buf) {
  auto held = co_await rMux_.Lock();
  if (!held) co_return Fail(held.error());
  co_return co_await ReadPacket(*held_, buf);
}

Task<Result<size_t>> packetConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  auto held = co_await wMux_.Lock();
  if (!held) co_return Fail(held.error());
  const socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
  co_return co_await WritePacket(*held_, addr, buf);
}

}  // namespace core::transport::snell
