// The autostart task. The program starts itself when the user logs in: on Linux through an XDG
// autostart entry ($XDG_CONFIG_HOME/autostart/vorla-tiko.desktop) that "on" writes and "off"
// removes. The Task Scheduler definition of the same task is built too, as the UTF-16 document
// the scheduler imports.
//
//   if (auto st = task::DoCommand("on"); !st) report(st.error());   // entry written and read back
//   auto xml = task::buildSchtaskFile();                             // FF FE, then the document
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace tray::cmd::task {

// What the task definition carries besides its fixed settings.
struct TaskInfo {
  std::string Description;       // the localised task description
  std::string Date;              // local build time, "2024-03-05T17:04:09"
  std::string Command;           // ExePath
  std::string WorkingDirectory;  // ExeDir
};

// The definition: the XML document indented by two spaces, encoded as UTF-16 little-endian with
// a byte-order mark. Text that is not UTF-8 cannot be encoded and gives an error.
core::Result<std::vector<uint8_t>> buildSchtaskDocument(const TaskInfo& info);

// The localised description of the task (TASKSCHEDULER.DESCRIPTION).
std::string TaskDescription();

// The definition for this program, built now.
core::Result<std::vector<uint8_t>> buildSchtaskFile();

// $XDG_CONFIG_HOME/autostart/vorla-tiko.desktop.
std::string AutostartEntryPath();

// The autostart entry for the program exe run in dir, started 5 seconds after login.
core::Result<std::string> AutostartEntryText(const std::string& exe, const std::string& dir,
                                             const std::string& description);

// "on" writes the entry, "off" removes it (also when it is not there); either is read back and
// gives an error unless the entry is now as asked. Any other value is an error.
core::Status DoCommand(std::string_view value);

}  // namespace tray::cmd::task
