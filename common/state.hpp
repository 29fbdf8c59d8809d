// The process flags of the tray application: set from the command line at start, and by the
// core driver while the program runs. Any task may read them.
//
//   if (common::DisabledCore) return;
//   common::SetProfileChangedCallback([](const std::optional<common::FileEvent>& ev) { ... });
//   common::ProfileChangedCallback(std::nullopt);          // the tray's first tick
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tray::common {

// True when the flag "log-level" is "debug".
inline std::atomic<bool> DebugMode{false};
// The flag "disabled-core"; also set when a first-run directory cannot be created.
inline std::atomic<bool> DisabledCore{false};
// The flag "disabled-dashboard"; also set when the dashboard cannot be served.
inline std::atomic<bool> DisabledDashboard{false};
// Whether the core was started successfully; cleared when the flags are read, then kept by
// the core driver.
inline std::atomic<bool> CoreRunning{false};

// One change of a file in a watched directory: the file's path and what happened to it.
struct FileEvent {
  enum Op : uint32_t { Create = 1, Write = 2, Remove = 4, Rename = 8, Chmod = 16 };
  std::string Name;
  uint32_t Ops = 0;  // a set of Op
  bool Has(Op op) const { return (Ops & op) != 0; }
};

// Receives one profile-file change, or nothing (a full re-scan).
using ProfileChangedFunc = std::function<void(const std::optional<FileEvent>&)>;

// Replaces the receiver of profile changes (the tray user interface installs its own); the
// receiver at start does nothing. An empty function restores that.
void SetProfileChangedCallback(ProfileChangedFunc fn);
// Hands ev to the current receiver, on the caller's thread.
void ProfileChangedCallback(const std::optional<FileEvent>& ev);

}  // namespace tray::common
