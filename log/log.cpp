/*
 * Hands tray messages to the core log with their links redacted, and ends the program after a
 * fatal one.
 */
#include "log/log.hpp"

#include <cstdio>
#include <cstdlib>

#include "log/writer.hpp"
#include "util/http/redact.hpp"

namespace tray::log {

namespace detail {

void emit(core::log::LogLevel level, std::string_view text) { core::log::newLog(level, util::http::RedactURLs(text)); }

void panic(std::string message) {
  message = util::http::RedactURLs(message);
  core::log::newLog(core::log::LogLevel::Error, message);
  // Waits for the writer thread to finish its queue, so this has to stand between logging the
  // message and exit.
  StopWriter();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace detail

std::string_view LevelTag(std::string_view levelName) {
  if (levelName == "debug") return "DEBG";
  if (levelName == "info") return "INFO";
  if (levelName == "warning") return "WARN";
  if (levelName == "error") return "EROR";
  return {};
}

}  // namespace tray::log
