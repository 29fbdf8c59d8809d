// One stream write made of several pieces, for the protocol codecs that seal records into
// more than one buffer (a full pooled buffer and the tail that did not fit it, say).
//
//   std::array<std::span<const uint8_t>, 2> parts{head, tail};
//   if (auto st = co_await WriteParts(conn, parts); !st) ...   // head then tail, all of both
#pragma once

#include <span>

#include "core/common/net/conn.hpp"

namespace core::common::net {

// The most pieces one WriteParts takes.
inline constexpr size_t kMaxWriteParts = 16;

// Writes every piece in order, all of each, or fails as Write does. When c is a plain TCP
// connection, seen through wrappers that write through unchanged or only count (those are told
// of the bytes), the pieces leave with sendmsg(2), as few calls as the socket takes (one,
// unless it pushes back); otherwise each piece is a Write of its own. At most kMaxWriteParts
// pieces ("too many parts" beyond); empty ones are skipped.
Task<Status> WriteParts(const ConnPtr& c, std::span<const std::span<const uint8_t>> parts);

}  // namespace core::common::net
