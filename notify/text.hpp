// The localised text of a message id in the language of this moment, for the tray's own
// labels and notifications.
//
//   notify::Text("PROXY.TEST.TIMEOUT");                 // "Timeout"
//   notify::Milliseconds(120);                          // "120 ms"
#pragma once

#include <string>
#include <string_view>

namespace tray::notify {

std::string Text(std::string_view id);
// The text of "UTIL.DATETIME.SHORT.MILLI_SECONDS" with its value "ms".
std::string Milliseconds(int ms);

}  // namespace tray::notify
