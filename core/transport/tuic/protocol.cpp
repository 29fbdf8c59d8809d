/*
 * Turns TUIC commands into bytes and reads them back. The AppendTo methods add to a caller's
 * vector, with putHead writing the two-byte head and put16 and put32 the big-endian integers.
 * Reading goes through a Reader: ReadCommandHead takes the head, then the matching ...WithHead
 * function checks the type and reads the body, so a caller serving several commands can look at
 * the head first. Reads advance one shared position, so they must follow wire order, and after a
 * failure part of a command may already be consumed.
 */
#include "core/transport/tuic/protocol.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace core::transport::tuic {

using common::errors::ErrEOF;
using common::errors::ErrUnexpectedEOF;

namespace {

// High byte first: port 443 (0x01BB) becomes 01 BB.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

void putHead(std::vector<uint8_t>& out, CommandType t) { CommandHead{kVersion, t}.AppendTo(out); }

// The ...WithHead readers call this before their first read, so a head of the wrong type leaves
// the body unread.
Status checkType(CommandHead head, CommandType want) {
  if (head.TYPE != want) return Fail(fmt::format("error command type: {}", String(head.TYPE)));
  return {};
}

Task<Result<uint16_t>> read16(Reader& r) {
  std::array<uint8_t, 2> b{};
  if (auto st = co_await r.ReadFull(b); !st) co_return Fail(st.error());
  co_return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

Task<Result<uint32_t>> read32(Reader& r) {
  std::array<uint8_t, 4> b{};
  if (auto st = co_await r.ReadFull(b); !st) co_return Fail(st.error());
  // Each byte is widened to uint32_t before the shift; a plain uint8_t would be promoted to signed
  // int, and a first byte of 0x80 or more shifted by 24 would reach the sign bit.
  co_return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

}  // namespace

std::string String(CommandType t) {
  switch (t) {
    case CommandType::Authenticate:
      return "Authenticate";
    case CommandType::Connect:
      return "Connect";
    case CommandType::Packet:
      return "Packet";
    case CommandType::Dissociate:
      return "Dissociate";
    case CommandType::Heartbeat:
      return "Heartbeat";
    case CommandType::Response:
      return "Response";
  }
  // Reached for bytes that ReadCommandHead cast to the enum without a check, such as 0x07.
  return fmt::format("UnknowCommand: {:#x}", static_cast<unsigned>(t));
}

// Loops because one Read may deliver only part of what is asked. An empty buf succeeds without
// touching the stream.
Task<Status> ConnReader::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r_.Read(buf.subspan(got));
    if (!n) {
      // A stream ending after some bytes arrived is a cut command; an end before the first byte
      // stays ErrEOF, so callers can tell the two apart.
      if (got > 0 && n.error() == ErrEOF) co_return Fail(ErrUnexpectedEOF);
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Status{};
}

Task<Result<uint8_t>> ConnReader::ReadByte() { return r_.ReadByte(); }

Task<Status> SpanReader::ReadFull(std::span<uint8_t> buf) {
  size_t left = b_.size() - off_;
  if (left < buf.size()) {
    // A short read uses up what is left: with 3 bytes left and 5 asked, the result is
    // ErrUnexpectedEOF, Rest is empty, and the next non-empty read gives ErrEOF.
    off_ = b_.size();
    co_return Fail(left == 0 && !buf.empty() ? ErrEOF : ErrUnexpectedEOF);
  }
  std::copy_n(b_.begin() + static_cast<ptrdiff_t>(off_), buf.size(), buf.begin());
  off_ += buf.size();
  co_return Status{};
}

Task<Result<uint8_t>> SpanReader::ReadByte() {
  if (off_ >= b_.size()) co_return Fail(ErrEOF);
  co_return b_[off_++];
}

void CommandHead::AppendTo(std::vector<uint8_t>& out) const {
  out.push_back(VER);
  out.push_back(static_cast<uint8_t>(TYPE));
}

void Address::AppendTo(std::vector<uint8_t>& out) const {
  out.push_back(TYPE);
  // For a domain ADDR already starts with its length byte, so every type is written the same way.
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  put16(out, PORT);
}

std::string Address::String() const {
  // IP types print as endpoints. The rest fall through to the name form, where an unknown type has
  // an empty name and prints as ":port".
  if (auto ap = UDPAddr()) return ap->String();
  std::string name;
  // Skips the length byte.
  if (TYPE == kAddrDomain && !ADDR.empty()) name.assign(ADDR.begin() + 1, ADDR.end());
  if (name.find(':') != std::string::npos) return fmt::format("[{}]:{}", name, PORT);
  return fmt::format("{}:{}", name, PORT);
}

// Only the type byte needs mapping: SOCKS5 also puts a length byte before a domain name and ends
// with a big-endian port.
socks5::Addr Address::SocksAddr() const {
  std::vector<uint8_t> b;
  b.reserve(BytesLen());
  switch (TYPE) {
    case kAddrDomain:
      b.push_back(socks5::AtypDomainName);
      break;
    case kAddrIPv4:
      b.push_back(socks5::AtypIPv4);
      break;
    case kAddrIPv6:
      b.push_back(socks5::AtypIPv6);
      break;
    default:
      b.push_back(0);
      break;
  }
  b.insert(b.end(), ADDR.begin(), ADDR.end());
  put16(b, PORT);
  return socks5::Addr(b);
}

std::optional<net::AddrPort> Address::UDPAddr() const {
  // The size is tested along with the type because both fields are public and may disagree; copy_n
  // would otherwise read past a short ADDR.
  if (TYPE == kAddrIPv4 && ADDR.size() == 4) {
    net::IPv4::bytes_type b;
    std::copy_n(ADDR.begin(), 4, b.begin());
    return net::AddrPort{net::IPv4(b), PORT};
  }
  if (TYPE == kAddrIPv6 && ADDR.size() == 16) {
    net::IPv6::bytes_type b;
    std::copy_n(ADDR.begin(), 16, b.begin());
    return net::AddrPort{net::IPv6(b), PORT};
  }
  return std::nullopt;
}

Result<Address> NewAddress(const constant::Metadata& m) {
  uint16_t port = 0;
  const auto& p = m.DstPort;
  // The whole string must be a number that fits 16 bits: "80x" stops before the end and "70000" is
  // out of range, so both give port 0.
  if (auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      ec != std::errc{} || end != p.data() + p.size())
    port = 0;
  // With neither host nor IP this yields a domain of length 0, whose ADDR is the single byte 0.
  if (!m.Host.empty() || !m.DstIP) {
    // The length has to fit the one byte that precedes the name.
    if (m.Host.size() > 255) return Fail(fmt::format("host name of {} bytes is too long", m.Host.size()));
    Address a{kAddrDomain, {}, port};
    a.ADDR.push_back(static_cast<uint8_t>(m.Host.size()));
    a.ADDR.insert(a.ADDR.end(), m.Host.begin(), m.Host.end());
    return a;
  }
  return NewAddressAddrPort({*m.DstIP, port});
}

Address NewAddressAddrPort(const net::AddrPort& ap) {
  if (ap.addr.is_v4()) {
    auto b = ap.addr.to_v4().to_bytes();
    return {kAddrIPv4, {b.begin(), b.end()}, ap.port};
  }
  auto b = ap.addr.to_v6().to_bytes();
  return {kAddrIPv6, {b.begin(), b.end()}, ap.port};
}

void Authenticate::AppendTo(std::vector<uint8_t>& out) const {
  putHead(out, CommandType::Authenticate);
  out.insert(out.end(), TKN.begin(), TKN.end());
}

void Connect::AppendTo(std::vector<uint8_t>& out) const {
  putHead(out, CommandType::Connect);
  ADDR.AppendTo(out);
}

void Packet::AppendTo(std::vector<uint8_t>& out) const {
  putHead(out, CommandType::Packet);
  put32(out, ASSOC_ID);
  // LEN comes before the address although it counts only DATA. It has 16 bits, so DATA must hold
  // at most 65535 bytes; ServerUDPPacket::WriteBack refuses larger replies before they get here.
  put16(out, static_cast<uint16_t>(DATA.size()));
  ADDR.AppendTo(out);
  out.insert(out.end(), DATA.begin(), DATA.end());
}

void Dissociate::AppendTo(std::vector<uint8_t>& out) const {
  putHead(out, CommandType::Dissociate);
  put32(out, ASSOC_ID);
}

void Response::AppendTo(std::vector<uint8_t>& out) const {
  putHead(out, CommandType::Response);
  out.push_back(REP);
}

void AppendHeartbeat(std::vector<uint8_t>& out) { putHead(out, CommandType::Heartbeat); }

Task<Result<CommandHead>> ReadCommandHead(Reader& r) {
  std::array<uint8_t, 2> b{};
  if (auto st = co_await r.ReadFull(b); !st) co_return Fail(st.error());
  // Any second byte is accepted here; the type is judged later by checkType or by the caller.
  co_return CommandHead{b[0], static_cast<CommandType>(b[1])};
}

Task<Result<Address>> ReadAddress(Reader& r) {
  auto type = co_await r.ReadByte();
  if (!type) co_return Fail(type.error());
  Address a{*type, {}, 0};
  size_t n = 0;
  if (*type == kAddrDomain) {
    auto len = co_await r.ReadByte();
    // The type byte has already been read, so an end here is a cut address and not a clean end of
    // input.
    if (!len) co_return Fail(len.error() == ErrEOF ? ErrUnexpectedEOF : len.error());
    a.ADDR.push_back(*len);
    n = *len;
  } else if (*type == kAddrIPv4) {
    n = 4;
  } else if (*type == kAddrIPv6) {
    // An unknown type leaves n at 0, so the port is read straight after the type byte.
    n = 16;
  }
  a.ADDR.resize(a.ADDR.size() + n);
  // Taken after the resize, which may move the storage. It covers the last n bytes only: for an
  // 11-byte name ADDR holds 12 bytes and the body starts at index 1, behind the length.
  std::span<uint8_t> body(a.ADDR.data() + a.ADDR.size() - n, n);
  if (auto st = co_await r.ReadFull(body); !st) co_return Fail(st.error());
  auto port = co_await read16(r);
  if (!port) co_return Fail(port.error());
  a.PORT = *port;
  co_return a;
}

Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, Reader& r) {
  if (auto st = checkType(head, CommandType::Authenticate); !st) co_return Fail(st.error());
  Authenticate a;
  if (auto st = co_await r.ReadFull(a.TKN); !st) co_return Fail(st.error());
  co_return a;
}

Task<Result<Connect>> ReadConnectWithHead(CommandHead head, Reader& r) {
  if (auto st = checkType(head, CommandType::Connect); !st) co_return Fail(st.error());
  auto addr = co_await ReadAddress(r);
  if (!addr) co_return Fail(addr.error());
  co_return Connect{std::move(*addr)};
}

Task<Result<Packet>> ReadPacketWithHead(CommandHead head, Reader& r) {
  if (auto st = checkType(head, CommandType::Packet); !st) co_return Fail(st.error());
  auto id = co_await read32(r);
  if (!id) co_return Fail(id.error());
  auto len = co_await read16(r);
  if (!len) co_return Fail(len.error());
  auto addr = co_await ReadAddress(r);
  if (!addr) co_return Fail(addr.error());
  // DATA is sized from LEN, at most 65535 bytes, and ReadFull then has to fill all of it, so a
  // short datagram or stream fails instead of giving a shorter packet.
  Packet p{*id, std::move(*addr), std::vector<uint8_t>(*len)};
  if (auto st = co_await r.ReadFull(p.DATA); !st) co_return Fail(st.error());
  co_return p;
}

Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, Reader& r) {
  if (auto st = checkType(head, CommandType::Dissociate); !st) co_return Fail(st.error());
  auto id = co_await read32(r);
  if (!id) co_return Fail(id.error());
  co_return Dissociate{*id};
}

Task<Result<Response>> ReadResponseWithHead(CommandHead head, Reader& r) {
  if (auto st = checkType(head, CommandType::Response); !st) co_return Fail(st.error());
  auto rep = co_await r.ReadByte();
  if (!rep) co_return Fail(rep.error());
  co_return Response{*rep};
}

// For callers that expect exactly this command; another type fails after the two head bytes are
// consumed.
Task<Result<Connect>> ReadConnect(Reader& r) {
  auto head = co_await ReadCommandHead(r);
  if (!head) co_return Fail(head.error());
  co_return co_await ReadConnectWithHead(*head, r);
}

Task<Result<Packet>> ReadPacket(Reader& r) {
  auto head = co_await ReadCommandHead(r);
  if (!head) co_return Fail(head.error());
  co_return co_await ReadPacketWithHead(*head, r);
}

Task<Result<Response>> ReadResponse(Reader& r) {
  auto head = co_await ReadCommandHead(r);
  if (!head) co_return Fail(head.error());
  co_return co_await ReadResponseWithHead(*head, r);
}

}  // namespace core::transport::tuic
