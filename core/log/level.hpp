// The level of a log event and the current threshold.
//
//   LogLevel l;  if (auto st = l.UnmarshalYAML(node); !st) ...;   // "invalid mode"
//   if (auto q = levelMapping.Lookup(query)) level = *q;          // the REST log stream
#pragma once

#include <optional>
#include <string_view>

#include "core/common/utils/enumeration.hpp"

namespace core::log {

struct LogLevelSpec {
  enum Value : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
  static constexpr bool kJSON = true;
  static std::optional<Value> Lookup(std::string_view text);
  static constexpr std::string_view kInvalid = "invalid mode";
  // A YAML value that is not a text reads as "" (and so fails with "invalid mode").
  static constexpr bool kYAMLDecodeErrors = false;
};
// "debug", "info", "warning", "error", "silent"; anything else prints "unknown".
using LogLevel = common::utils::Enumeration<LogLevelSpec>;

inline constexpr common::utils::NameTable<LogLevel, 5> levelMapping{{{
    {"debug", LogLevel::Debug},
    {"info", LogLevel::Info},
    {"warning", LogLevel::Warning},
    {"error", LogLevel::Error},
    {"silent", LogLevel::Silent},
}}};

}  // namespace core::log
