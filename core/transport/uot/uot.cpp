#include "core/transport/uot/uot.hpp"

#include <cstring>

#include "core/common/pool/pool.hpp"

namespace core::transport::uot {
namespace {

constexpr uint8_t kIPv4 = 0, kIPv6 = 1, kDomain = 2;

// Reported by readOneFrame for a frame whose payload was larger than buf: it was dropped whole
// and the stream is left at the next frame.
const Error errDropped = Error::Sentinel("uot: datagram dropped");

}  // namespace

// g++ 12 takes this coroutine's frame allocation, once inlined, for a mismatched one; the
// warning is silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<Frame>> readOneFrame(net::Conn& c, std::span<uint8_t> buf) {
  uint8_t head[2];
  auto st = co_await net::ReadFull(c, std::span(head).first(1));
  if (!st) co_return Fail(st.error());
  uint8_t wire[socks5::MaxAddrLen];
  size_t addrLen = 0;
  switch (head[0]) {
    case kIPv4:
      wire[0] = socks5::AtypIPv4;
      addrLen = 4;
      break;
    case kIPv6:
      wire[0] = socks5::AtypIPv6;
      addrLen = 16;
      break;
    case kDomain: {
      st = co_await net::ReadFull(c, std::span(head).first(1));
      if (!st) co_return Fail(st.error());
      wire[0] = socks5::AtypDomainName;
      wire[1] = head[0];
      addrLen = head[0];
      break;
    }
    default:
      co_return Fail("uot: bad address type");
  }
  size_t off = wire[0] == socks5::AtypDomainName ? 2 : 1;
  st = co_await net::ReadFull(c, std::span(wire + off, addrLen + 2));
  if (!st) co_return Fail(st.error());
  st = co_await net::ReadFull(c, head);
  if (!st) co_return Fail(st.error());
  size_t n = size_t{head[0]} << 8 | head[1];
  if (n > buf.size()) {
    st = co_await net::Discard(c, n);
    if (!st) co_return Fail(st.error());
    co_return Fail(errDropped);
  }
  st = co_await net::ReadFull(c, buf.first(n));
  if (!st) co_return Fail(st.error());
  co_return Frame{socks5::Addr(std::span<const uint8_t>(wire, off + addrLen + 2)), buf.first(n)};
}
#pragma GCC diagnostic pop

Task<Result<Frame>> ReadFrame(net::Conn& c, std::span<uint8_t> buf) {
  for (;;) {
    auto f = co_await readOneFrame(c, buf);
    if (f) co_return *f;
    if (f.error() != errDropped) co_return Fail(f.error());
  }
}

Task<Status> WriteFrame(net::Conn& c, const socks5::Addr& addr, std::span<const uint8_t> payload) {
  if (addr.empty()) co_return Fail("uot: bad datagram");
  if (addr.size() + 3 + payload.size() > static_cast<size_t>(common::pool::kMaxSize)) co_return Fail("short buffer");
  auto out = common::pool::Get(static_cast<int64_t>(addr.size() + 3 + payload.size()));
  auto a = addr.Bytes();
  size_t pos = 0;
  switch (a[0]) {
    case socks5::AtypIPv4:
      out[pos++] = kIPv4;
      break;
    case socks5::AtypIPv6:
      out[pos++] = kIPv6;
      break;
    default:
      out[pos++] = kDomain;
      break;
  }
  std::memcpy(out.data() + pos, a.data() + 1, a.size() - 1);
  pos += a.size() - 1;
  out[pos++] = static_cast<uint8_t>(payload.size() >> 8);
  out[pos++] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(out.data() + pos, payload.data(), payload.size());
  pos += payload.size();
  auto w = co_await c.Write(out.Bytes().first(pos));
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

Task<Result<std::pair<size_t, net::AddrPort>>> ClientConn::ReadFrom(std::span<uint8_t> buf) {
  auto f = co_await ReadFrame(*held_, buf);
  if (!f) co_return Fail(f.error());
  auto from = f->addr.UDPAddr();
  if (!from) co_return Fail("uot: reply from a host name");
  co_return std::pair{f->payload.size(), *from};
}

Task<Result<size_t>> ClientConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort& to) {
  auto st = co_await WriteFrame(*held_, socks5::ParseAddrToSocksAddr(to), buf);
  if (!st) co_return Fail(st.error());
  co_return buf.size();
}

}  // namespace core::transport::uot
