// The tray's log calls. They feed the core log, so a tray message reaches the log file, the
// console and the REST log stream alike. With arguments the format is applied to them;
// without, the text is logged as it is ("%d" stays "%d"). Links in a message are logged
// without their user-info and query, which hold subscription tokens.
//
//   log::Infoln("[profile] updated: %s", name);
//   log::Warnln("[i18n] external language override permission is unlocked");
//   log::Panicln("[config] Fatal error config file: %v \n", err);   // never returns
#pragma once

#include <string>
#include <string_view>

#include "core/common/format/format.hpp"
#include "core/log/log.hpp"

namespace tray::log {

namespace detail {
// Hands the finished text to the core log, its links redacted.
void emit(core::log::LogLevel level, std::string_view format);
template <class... A>
void logAt(core::log::LogLevel level, std::string_view format, const A&... args) {
  if (!core::log::Wanted(level)) return;
  if constexpr (sizeof...(A) == 0) {
    emit(level, format);
  } else {
    emit(level, core::common::format::Sprintf(format, args...));
  }
}
[[noreturn]] void panic(std::string message);
}  // namespace detail

template <class... A>
void Debugln(std::string_view format, const A&... args) {
  detail::logAt(core::log::LogLevel::Debug, format, args...);
}
template <class... A>
void Infoln(std::string_view format, const A&... args) {
  detail::logAt(core::log::LogLevel::Info, format, args...);
}
template <class... A>
void Warnln(std::string_view format, const A&... args) {
  detail::logAt(core::log::LogLevel::Warning, format, args...);
}
template <class... A>
void Errorln(std::string_view format, const A&... args) {
  detail::logAt(core::log::LogLevel::Error, format, args...);
}

// Logs the message at error level, lets the log writer write it and everything before it,
// prints it on standard error, and ends the program with exit code 1.
template <class... A>
[[noreturn]] void Panicln(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::panic(std::string(format));
  } else {
    detail::panic(core::common::format::Sprintf(format, args...));
  }
}

// The four-letter tag of a level's name in the log file: "debug" DEBG, "info" INFO,
// "warning" WARN, "error" EROR, any other the empty text.
std::string_view LevelTag(std::string_view levelName);

}  // namespace tray::log
