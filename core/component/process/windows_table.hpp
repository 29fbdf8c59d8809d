// The Windows connection tables as bytes: what GetExtendedTcpTable and GetExtendedUdpTable
// return, searched without any Windows call so the parsing is built and tested everywhere.
//
//   searcher s = newSearcher(/*isV4=*/true, /*isTCP=*/true);
//   Result<uint32_t> pid = s.Search(tableBytes, srcIP, srcPort);
//
// A table is a 32-bit row count followed by the rows; every field is 32-bit in the machine's
// byte order except the addresses (raw bytes) and the port (low 16 bits, network order).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"

namespace core::component::process {

namespace net = common::net;

// Where a row layout keeps the fields the search reads (byte offsets).
struct searcher {
  int itemSize;
  int port;
  int ip;
  int ipSize;
  int pid;
  int tcpState;  // -1 for the layouts without a state (UDP)

  // The owning process id of the first row for the address and port: TCP rows only while
  // established (state 5); a UDP row bound to the unspecified address matches any address.
  // ErrNotFound when no row matches. Rows the buffer does not hold in full are not read.
  Result<uint32_t> Search(std::span<const uint8_t> table, const std::optional<net::IP>& ip, uint16_t port) const;
};

searcher newSearcher(bool isV4, bool isTCP);

// The fixed names of the two processes that have no image: 0 and 4.
std::optional<std::string> specialProcessPath(uint32_t pid);

}  // namespace core::component::process
