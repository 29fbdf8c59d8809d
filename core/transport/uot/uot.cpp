#include "core/transport/uot/uot.hpp"

#include <cstring>

#include "core/common/pool/pool.hpp"

namespace core::transport::uot {
namespace {

constexpr uint8_t kIPv4 = 0, kIPv6 = 1, kDomain = 2;

}  // namespace

// g++ 12 takes this coroutine's frame allocation, once inlined, for a mismatched one; the
// warning is silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<Frame>> ReadFrame(net::Conn& c, net::FrameReader& fr, std::span<uint8_t> buf) {
  for (;;) {
    // The head: address type, address (a name behind its length), port, payload length.
    if (auto st = co_await fr.ReadHead(c, 1); !st) co_return Fail(st.error());
    size_t addrLen = 0;  // the address and the port, after the type (and a name's length)
    size_t off = 1;
    switch (fr.Head()[0]) {
      case kIPv4:
        addrLen = 4 + 2;
        break;
      case kIPv6:
        addrLen = 16 + 2;
        break;
      case kDomain:
        if (auto st = co_await fr.ReadHead(c, 2); !st) co_return Fail(st.error());
        addrLen = size_t{fr.Head()[1]} + 2;
        off = 2;
        break;
      default:
        co_return Fail("uot: bad address type");
    }
    const size_t headLen = off + addrLen + 2;
    if (auto st = co_await fr.ReadHead(c, headLen); !st) co_return Fail(st.error());
    const auto head = fr.Head();
    // The same address in SOCKS form: only the type byte differs.
    uint8_t wire[socks5::MaxAddrLen];
    wire[0] = head[0] == kIPv4 ? socks5::AtypIPv4 : head[0] == kIPv6 ? socks5::AtypIPv6 : socks5::AtypDomainName;
    std::memcpy(wire + 1, head.data() + 1, off - 1 + addrLen);
    socks5::Addr addr(std::span<const uint8_t>(wire, off + addrLen));
    const size_t n = size_t{head[headLen - 2]} << 8 | head[headLen - 1];
    auto whole = co_await fr.ReadBody(c, n, buf);
    if (!whole) co_return Fail(whole.error());
    // One larger than buf was dropped whole: the next frame is read.
    if (*whole) co_return Frame{std::move(addr), buf.first(n)};
  }
}
#pragma GCC diagnostic pop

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
  auto f = co_await ReadFrame(*held_, frame_, buf);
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
