/*
 * Carries datagrams over a single stream by putting a two-byte length before each. vlessPacketConn
 * does the framing in both directions, and datagramStream offers the same packets through a
 * stream's Read and Write, dropping the address because a session has one destination.
 */
#include "core/adapter/outbound/vless_packet.hpp"

#include <cstring>

#include "core/common/format/format.hpp"
#include "core/common/pool/pool.hpp"

namespace core::adapter::outbound {

Task<Result<std::pair<size_t, net::AddrPort>>> vlessPacketConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    if (auto st = co_await frame_.ReadHead(*held_, 2); !st) co_return Fail(st.error());
    // High byte first: 0x01 0x2C means 300 bytes follow.
    const size_t length = (size_t{frame_.Head()[0]} << 8) | frame_.Head()[1];
    auto whole = co_await frame_.ReadBody(*held_, length, buf);
    if (!whole) co_return Fail(common::errors::WrapAs(Error("read packet error"), whole.error()));
    if (*whole) co_return std::pair{length, rAddr_};
    // Larger than the caller's buffer: dropped whole, and the read goes on with the next one.
    oversized_.fetch_add(1, std::memory_order_relaxed);
  }
}

Task<Result<size_t>> vlessPacketConn::WriteTo(std::span<const uint8_t> buf, const net::AddrPort&) {
  if (buf.empty()) co_return size_t{0};
  if (buf.size() > vlessMaxDatagram) {
    co_return Fail(
        Errorf("packet of %d bytes exceeds the vless datagram limit of %d bytes", buf.size(), vlessMaxDatagram));
  }
  // Length and datagram in one write, so concurrent senders cannot interleave them.
  auto frame = common::pool::Get(static_cast<int64_t>(buf.size() + 2));
  // The limit checked above keeps the size within these two bytes.
  frame[0] = static_cast<uint8_t>(buf.size() >> 8);
  frame[1] = static_cast<uint8_t>(buf.size());
  std::memcpy(frame.data() + 2, buf.data(), buf.size());
  auto n = co_await held_->Write(std::span<const uint8_t>(frame.data(), buf.size() + 2));
  if (!n) co_return Fail(n.error());
  // Counts the payload without its two-byte header, so callers see the size they passed in.
  co_return buf.size();
}

Task<Result<size_t>> datagramStream::Read(std::span<uint8_t> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  co_return r->first;
}

Task<Result<size_t>> datagramStream::Write(std::span<const uint8_t> buf) {
  // An empty address will do, since vlessPacketConn ignores this argument.
  co_return co_await pc_->WriteTo(buf, net::AddrPort{});
}

}  // namespace core::adapter::outbound
