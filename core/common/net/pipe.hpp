// An in-memory, connected pair of streams: what one side writes the other reads. Closing one
// side gives EOF at the other (and makes its writes fail with ErrClosed).
//
//   auto [a, b] = Pipe();
#pragma once

#include <utility>

#include "core/common/net/conn.hpp"

namespace core::common::net {

std::pair<ConnPtr, ConnPtr> Pipe();

}  // namespace core::common::net
