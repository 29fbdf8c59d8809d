/*
 * Turns the protocol's records into bytes and back. The AppendTo methods add their fields to the
 * end of the caller's buffer through the put helpers. The stream readers await a fixed-size head
 * first, take the text length from its last two bytes and then await exactly that much, so the
 * next record on the stream stays unread. A datagram arrives whole, so ParseUDPMessage checks
 * lengths against the span it was given instead of waiting for more.
 */
#include "core/transport/hysteria/core/protocol.hpp"

#include "core/common/format/format.hpp"

namespace core::transport::hysteria::core {

namespace {

// v as sizeof(T) bytes, most significant first.
template <class T>
void putBE(std::vector<uint8_t>& out, T v) {
  // The shift starts at the top byte: for a 16-bit 443 (0x01BB) it is 8 and then 0, which appends
  // 0x01 and 0xBB.
  for (int shift = 8 * (static_cast<int>(sizeof(T)) - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(v >> shift));
  }
}
void put16(std::vector<uint8_t>& out, uint16_t v) { putBE(out, v); }
void put32(std::vector<uint8_t>& out, uint32_t v) { putBE(out, v); }
void put64(std::vector<uint8_t>& out, uint64_t v) { putBE(out, v); }

template <class Bytes>
Status putString(std::vector<uint8_t>& out, const Bytes& s) {
  // Checked before anything is written, so an overlong field adds no bytes itself. Fields the
  // caller appended earlier stay in the buffer, which should not be sent after a failure.
  if (s.size() > 0xFFFF) return Fail(common::format::Errorf("field of %d bytes is too long", s.size()));
  put16(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return {};
}

// The inverse of putBE: {0x01, 0xBB} gives (1 << 8) | 0xBB = 443. The result holds eight bytes; a
// longer span would lose its leading ones.
uint64_t be(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// A fixed-size head, then the text whose 16-bit length ends the head.
Task<Result<std::vector<uint8_t>>> readHeadAndText(net::Conn& c, size_t head, std::string& text) {
  // The head must be at least two bytes long, since its last two are read as the length. The text
  // is a reference that has to outlive the suspensions; the callers keep it in their own frame
  // while they await this.
  std::vector<uint8_t> buf(head);
  if (auto st = co_await net::ReadFull(c, buf); !st) co_return Fail(st.error());
  text.resize(be(std::span(buf).last(2)));
  if (!text.empty()) {
    auto st = co_await net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    if (!st) co_return Fail(st.error());
  }
  co_return buf;
}

}  // namespace

// The version byte is not part of what is appended, just as ReadClientHello expects it to be
// consumed already.
Status clientHello::AppendTo(std::vector<uint8_t>& out) const {
  put64(out, SendBPS);
  put64(out, RecvBPS);
  return putString(out, Auth);
}

Status serverHello::AppendTo(std::vector<uint8_t>& out) const {
  out.push_back(OK ? 1 : 0);
  put64(out, SendBPS);
  put64(out, RecvBPS);
  return putString(out, Message);
}

Status clientRequest::AppendTo(std::vector<uint8_t>& out) const {
  out.push_back(UDP ? 1 : 0);
  if (auto st = putString(out, Host); !st) return st;
  put16(out, Port);
  return {};
}

Status serverResponse::AppendTo(std::vector<uint8_t>& out) const {
  out.push_back(OK ? 1 : 0);
  put32(out, UDPSessionID);
  return putString(out, Message);
}

Status udpMessage::AppendTo(std::vector<uint8_t>& out) const {
  // Tested ahead of the first write because the length goes out as 16 bits and a larger size would
  // be cut by the cast.
  if (Data.size() > 0xFFFF) return Fail(common::format::Errorf("udp payload of %d bytes is too long", Data.size()));
  put32(out, SessionID);
  if (auto st = putString(out, Host); !st) return st;
  put16(out, Port);
  put16(out, MsgID);
  out.push_back(FragID);
  out.push_back(FragCount);
  put16(out, static_cast<uint16_t>(Data.size()));
  out.insert(out.end(), Data.begin(), Data.end());
  return {};
}

std::string AddrText(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::optional<udpMessage> ParseUDPMessage(std::span<const uint8_t> d) {
  udpMessage m;
  if (d.size() < 6) return std::nullopt;
  m.SessionID = static_cast<uint32_t>(be(d.first(4)));
  const size_t hostLen = be(d.subspan(4, 2));
  // The fixed fields take 4 + 2 + 2 + 2 + 1 + 1 + 2 = 14 bytes. With the host included, this
  // leaves at least eight bytes in rest, enough for the reads up to the payload length.
  if (d.size() < 14 + hostLen) return std::nullopt;
  m.Host.assign(reinterpret_cast<const char*>(d.data() + 6), hostLen);
  auto rest = d.subspan(6 + hostLen);
  m.Port = static_cast<uint16_t>(be(rest.first(2)));
  m.MsgID = static_cast<uint16_t>(be(rest.subspan(2, 2)));
  m.FragID = rest[4];
  m.FragCount = rest[5];
  const size_t dataLen = be(rest.subspan(6, 2));
  // Bytes after the announced payload are ignored; only a shortfall rejects the datagram.
  if (rest.size() < 8 + dataLen) return std::nullopt;
  m.Data.assign(rest.begin() + 8, rest.begin() + 8 + static_cast<ptrdiff_t>(dataLen));
  return m;
}

Task<Result<clientHello>> ReadClientHello(net::Conn& c) {
  // Two 8-byte rates and the 2-byte length of Auth make 18.
  std::vector<uint8_t> head(18);
  if (auto st = co_await net::ReadFull(c, head); !st) co_return Fail(st.error());
  clientHello h;
  h.SendBPS = be(std::span(head).first(8));
  h.RecvBPS = be(std::span(head).subspan(8, 8));
  h.Auth.resize(be(std::span(head).last(2)));
  if (!h.Auth.empty()) {
    if (auto st = co_await net::ReadFull(c, h.Auth); !st) co_return Fail(st.error());
  }
  co_return h;
}

Task<Result<serverHello>> ReadServerHello(net::Conn& c) {
  serverHello h;
  // One flag byte, two 8-byte rates and the 2-byte text length make 19, hence the offsets 1 and 9
  // below.
  auto head = co_await readHeadAndText(c, 19, h.Message);
  if (!head) co_return Fail(head.error());
  h.OK = (*head)[0] != 0;
  h.SendBPS = be(std::span(*head).subspan(1, 8));
  h.RecvBPS = be(std::span(*head).subspan(9, 8));
  co_return h;
}

Task<Result<clientRequest>> ReadClientRequest(net::Conn& c) {
  clientRequest r;
  auto head = co_await readHeadAndText(c, 3, r.Host);
  if (!head) co_return Fail(head.error());
  r.UDP = (*head)[0] != 0;
  // The port comes after the host, whose length is known only from the head, so it takes a read of
  // its own.
  std::vector<uint8_t> port(2);
  if (auto st = co_await net::ReadFull(c, port); !st) co_return Fail(st.error());
  r.Port = static_cast<uint16_t>(be(port));
  co_return r;
}

Task<Result<serverResponse>> ReadServerResponse(net::Conn& c) {
  serverResponse r;
  auto head = co_await readHeadAndText(c, 7, r.Message);
  if (!head) co_return Fail(head.error());
  r.OK = (*head)[0] != 0;
  r.UDPSessionID = static_cast<uint32_t>(be(std::span(*head).subspan(1, 4)));
  co_return r;
}

}  // namespace core::transport::hysteria::core
