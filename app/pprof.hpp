// The profiling pages of a debug run, on 127.0.0.1:6060 under "/debug/pprof/": the index,
// "cmdline" (the command line, NUL-separated), "profile" (the process's status and memory
// figures), "symbol" and "trace" (its threads). Only started with the log-level flag "debug".
//
//   app::StartProfiling();          // serves on a thread of its own; errors go to stdout
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tray::app {

inline constexpr std::string_view kProfilingAddress = "127.0.0.1:6060";

// Starts serving on 127.0.0.1:port in a thread of its own. When serving ends with an error,
// the error is printed on standard output.
void StartProfiling(uint16_t port = 6060);

// The reply body for a path, and whether the path is a page.
bool ProfilingPage(const std::string& path, std::string& body);

}  // namespace tray::app
