// Loopback exemptions for store apps. Linux has no app containers: every program may connect to
// the core's ports on the loopback address already, so granting and revoking have nothing to do,
// say so in the log and succeed. Each call is carried out on its own; none is answered with the
// outcome of an earlier one.
//
//   loopback::Breaker("on");     // logs the start line and that nothing is needed
#pragma once

#include <string_view>

namespace tray::util::loopback {

// What the log and the elevated actions tell the user.
inline constexpr std::string_view kNothingToDo =
    "loopback exemptions are not needed on Linux: every program may connect to the loopback address";

// "on" grants, "off" (or anything else) revokes.
void Breaker(std::string_view mode);

}  // namespace tray::util::loopback
