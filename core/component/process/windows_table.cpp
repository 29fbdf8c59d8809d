/*
 * Finds the process id that owns an address and port by walking a raw connection table.
 * newSearcher picks the row layout for the IP version and protocol, and Search reads each field
 * through its offsets, so one loop serves four layouts. Search keeps no state between calls.
 * specialProcessPath stands apart and maps two process ids to fixed names.
 */
#include "core/component/process/windows_table.hpp"

#include <cstring>

#include <boost/endian/conversion.hpp>

#include "core/common/nnip/nnip.hpp"
#include "core/component/process/process.hpp"

namespace core::component::process {

namespace {

constexpr uint32_t kTcpEstablished = 5;

uint32_t readU32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;  // the machine's byte order, as the system wrote it
}

// A dual-stack socket's IPv4-mapped address and a plain IPv4 address name the same endpoint.
net::IP unmapped(const net::IP& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

}  // namespace

searcher newSearcher(bool isV4, bool isTCP) {
  if (isV4 && isTCP) return {.itemSize = 24, .port = 8, .ip = 4, .ipSize = 4, .pid = 20, .tcpState = 0};
  if (isV4) return {.itemSize = 12, .port = 4, .ip = 0, .ipSize = 4, .pid = 8, .tcpState = -1};
  if (isTCP) return {.itemSize = 56, .port = 20, .ip = 0, .ipSize = 16, .pid = 52, .tcpState = 48};
  return {.itemSize = 28, .port = 20, .ip = 0, .ipSize = 16, .pid = 24, .tcpState = -1};
}

Result<uint32_t> searcher::Search(std::span<const uint8_t> table, const std::optional<net::IP>& ip,
                                  uint16_t port) const {
  if (table.size() < 4) return Fail(ErrNotFound);
  // The comparison below relies on IpToAddr giving a mapped row address as plain IPv4 too.
  const std::optional<net::IP> want = ip ? std::optional(unmapped(*ip)) : std::nullopt;
  // Division rounds down, so a cut-off last row is not counted: 60 bytes with 24-byte rows give 56
  // / 24 = 2.
  const size_t held = (table.size() - 4) / static_cast<size_t>(itemSize);
  const size_t rows = std::min<size_t>(readU32(table, 0), held);
  for (size_t i = 0; i < rows; ++i) {
    const auto row = table.subspan(4 + i * static_cast<size_t>(itemSize), static_cast<size_t>(itemSize));
    if (tcpState >= 0 && readU32(row, static_cast<size_t>(tcpState)) != kTcpEstablished) continue;
    // The cast drops the upper 16 bits first. Port 80 is stored as 00 50, reads as 0x5000 on a
    // little-endian machine and swaps to 0x0050.
    const uint16_t rowPort =
        boost::endian::big_to_native(static_cast<uint16_t>(readU32(row, static_cast<size_t>(this->port))));
    if (rowPort != port) continue;
    const auto addr = common::nnip::IpToAddr(row.subspan(static_cast<size_t>(this->ip), static_cast<size_t>(ipSize)));
    if (!addr) continue;
    const bool sameAddr = want && *addr == *want;
    // Needs no wanted address: when ip is empty, only this case can match.
    const bool anyAddr = tcpState < 0 && addr->is_unspecified();
    if (sameAddr || anyAddr) return readU32(row, static_cast<size_t>(pid));
  }
  return Fail(ErrNotFound);
}

std::optional<std::string> specialProcessPath(uint32_t pid) {
  if (pid == 0) return ":System Idle Process";
  if (pid == 4) return ":System";
  return std::nullopt;
}

}  // namespace core::component::process
