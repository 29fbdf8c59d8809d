// Two-way copy between two streams; the tunnel relays every TCP connection with it.
//
//   co_await Relay(client, remote);   // returns once both directions ended; both are closed
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/conn.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/net/upstream.hpp"

namespace core::common::net {

// How long a relay may go without moving a byte; zero is no limit. A relay past one closes
// both connections.
struct RelayLimits {
  // Once one direction has ended (its source's stream ended and the other side was
  // half-closed): the longest the other direction may then go without moving a byte.
  task::Duration halfCloseLinger{};
  // The longest both directions together may go without moving a byte.
  task::Duration idle{};
};

// Copies left to right and right to left at the same time and returns when both directions
// have ended, with both connections closed.
//  - The end of one side's stream half-closes the other side (CloseWrite) and the opposite
//    direction goes on until its own end.
//  - A failure in either direction (a read or write error, or either connection closed from
//    outside) closes both and ends the relay.
// When both ends are plain TCP connections, seen through wrappers that add nothing to the
// bytes (or only count them, see ByteCounter), the bytes move with splice(2) through a pipe on Linux, without entering
// user space; otherwise each direction copies through a pooled buffer that it holds only while bytes flow (a direction
// waiting on a plain TCP source holds none; on any other source, a small one, or, after reads that kept filling the
// large one, a 512 KiB bulk buffer until a read comes short).
// With limits, a watch on the relay's executor closes both connections once the relay has been
// silent for longer than the limit in force.
Task<void> Relay(ConnPtr left, ConnPtr right, RelayLimits limits = {});

// One direction of a relay, for an inbound that frames a stream itself (an HTTP body): copies
// n bytes from src to dst (all of src's stream when n is empty) by the same means as Relay,
// splice(2) between plain TCP connections, else through a pooled buffer, reading no byte of src
// past the n. ErrUnexpectedEOF when src ends short of n. Neither connection is closed or
// half-closed, except that with limits.idle both are closed once no byte moved for that long.
Task<Status> Copy(ConnPtr src, ConnPtr dst, std::optional<uint64_t> n, RelayLimits limits = {});

// The plain TCP connection under c, found through wrappers a relay may bypass, with the
// buffered connections on the way whose waiting bytes must be sent first (outermost first);
// nothing when c is not such a chain.
struct SpliceEnd {
  std::shared_ptr<TcpConn> tcp;
  std::vector<BufferedConnPtr> buffered;
  // Counting wrappers on the way, told of every byte the splice moves through them.
  std::vector<std::shared_ptr<ByteCounter>> counters;
};
std::optional<SpliceEnd> FindSpliceEnd(const ConnPtr& c);

}  // namespace core::common::net
