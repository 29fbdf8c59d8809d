// Wall-clock timestamps as RFC 3339 texts in UTC with the fraction of a second trimmed of
// trailing zeros (none when whole), as the REST replies carry them.
//
//   FormatRFC3339Nano(t) == "2024-03-01T12:00:00.5Z"
#pragma once

#include <string>

#include "core/common/clock/clock.hpp"

namespace core::common::utils {

std::string FormatRFC3339Nano(clock::WallTime t);

}  // namespace core::common::utils
