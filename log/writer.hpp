// The log writer: subscribes to the core log and writes every event at or above the core's
// current level to the rotating log file beside the program, one line each, at once:
// "2024-03-05T17:04:09+08:00 [ INFO ] message".
//
//   log::StartWriter();          // start-up: ExeDir/log/Vorla.Tiko_<period>.log
//   ...
//   log::StopWriter();           // writes what was logged before, then ends
#pragma once

#include <string>

#include "core/common/clock/clock.hpp"

namespace tray::log {

struct WriterOptions {
  std::string base;                           // empty: ExeDir/log/Vorla.Tiko
  const core::common::clock::Clock* clock{};  // the process's clock when null
};

// Starts the writer's thread (a second call while it runs does nothing). When the file cannot
// be made, says so in the log at info level and returns false; the program then runs without
// a log file.
bool StartWriter(WriterOptions opts = {});
// Ends the writer once every event logged before the call is written. A later StartWriter
// starts afresh.
void StopWriter();

// One line of the file for an event, at time t in local time.
std::string FormatLine(core::common::clock::WallTime t, std::string_view levelName, std::string_view message);

}  // namespace tray::log
