// The zero-copy half of the relay (Linux): one direction between two TCP connections.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/common/net/tcp.hpp"

namespace core::common::net {

// Moves bytes from src to dst until src's stream ends (success) or something fails: copied
// through a small buffer until a read fills it, then with splice(2) through a pipe. Every splice call is made through
// the connections themselves (ReadWith, WithSocket), under their locks, so a Close from anywhere never meets one;
// whenever it has to wait it does so in the connections' own read and Write, where their deadlines apply as usual.
// moved, when set, hears of every chunk handed on to dst. With limit, it stops once that many bytes have moved (reading
// no byte past them); src's end before then is ErrUnexpectedEOF. closeWriteFollows tells that the
// caller half-closes dst as soon as this returns at src's end: bytes that src's end came right
// behind are then held back for that half-close's FIN, to leave with it in one segment.
Task<Status> SpliceOneWay(std::shared_ptr<TcpConn> src, std::shared_ptr<TcpConn> dst,
                          std::function<void(size_t)> moved = {}, std::optional<uint64_t> limit = std::nullopt,
                          bool closeWriteFollows = false);

}  // namespace core::common::net
