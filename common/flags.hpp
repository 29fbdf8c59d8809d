// The program's command-line flags. Read from the arguments after the program name: "-name",
// "--name", "-name=value" or "-name value" (switches take no separate value); reading stops at
// the first argument that is not a flag (such as the word "call") or after "--".
//
//   auto r = ParseFlags({argv + 1, argv + argc}, "vorla-tiko");
//   if (r.Exit) { write(r.Output); exit(*r.Exit); }      // -h: 0, a bad flag: 2
//   auto debug = LogLevelIsDebug(r.Values.LogLevel);      // nullopt: invalid
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tray::common {

struct Flags {
  std::string LogLevel = "info";   // "set log level"
  std::string Call;                // (no usage text)
  bool DisabledCore = false;       // "running without vorla core"
  bool DisabledDashboard = false;  // "running without dashboard"
  std::string D;                   // "set configuration directory" (accepted, not used)
  std::string F;                   // "specify configuration file" (accepted, not used)
  std::string ExtUI;               // "override external ui directory" (accepted, not used)
  std::string ExtCtl;              // "override external controller address" (accepted, not used)
  std::string Secret;              // "override secret for RESTful API" (accepted, not used)
  bool V = false;                  // "show current version of vorla" (accepted, not used)
  bool T = false;                  // "test configuration and exit" (accepted, not used)
  // The arguments after the flags ("call", an action, ...).
  std::vector<std::string> Args;
};

struct FlagsOutcome {
  Flags Values;
  // Set when the process is to end now: 0 after -h or -help (Output on standard output), 2
  // after an undefined flag or a malformed value (Output on standard error).
  std::optional<int> Exit;
  std::string Output;
};

FlagsOutcome ParseFlags(const std::vector<std::string>& args, std::string_view program);

// The usage text, one flag after another in their order of declaration.
std::string FlagsUsage(std::string_view program);

// The value of "log-level": true for "debug", false for "info", "warn", "error" and "fatal",
// nothing for any other text.
std::optional<bool> LogLevelIsDebug(std::string_view level);

}  // namespace tray::common
