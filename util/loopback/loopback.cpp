/*
 * Logs a start or stop line for "on" or "off" and then, for every mode, the notice; any other mode
 * logs the notice alone.
 */
#include "util/loopback/loopback.hpp"

#include "log/log.hpp"

namespace tray::util::loopback {

void Breaker(std::string_view mode) {
  if (mode == "on") {
    tray::log::Infoln("[loopback] Loopback Breaker is starting...");
  } else if (mode == "off") {
    tray::log::Infoln("[loopback] Loopback Breaker is stopping...");
  }
  tray::log::Infoln("[loopback] %s", kNothingToDo);
}

}  // namespace tray::util::loopback
