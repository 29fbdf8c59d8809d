// The level of a log event and of the printing threshold.
// (Stand-in until the enumeration with its name table and readers lands.)
#pragma once

#include <string>

namespace core::log {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

inline std::string String(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: return "silent";
  }
  return "unknown";
}

}  // namespace core::log
