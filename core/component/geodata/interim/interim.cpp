/*
 * Prints each log line to standard output and keeps a copy, both under one mutex, until
 * TakeCaptured hands the copies over and leaves the list empty.
 */
#include "core/component/geodata/interim/interim.hpp"

#include <cstdio>

namespace core::component::geodata::interim {

namespace {
std::mutex mu;
std::vector<std::pair<Level, std::string>> captured;
}  // namespace

void Emit(Level level, std::string message) {
  // Indexed by the numeric value of Level, so the order must follow that enum.
  static const char* names[] = {"debug", "info", "warning", "error"};
  std::lock_guard lock(mu);
  std::fprintf(stdout, "level=%s msg=\"%s\"\n", names[static_cast<int>(level)], message.c_str());
  captured.emplace_back(level, std::move(message));
}

std::vector<std::pair<Level, std::string>> TakeCaptured() {
  std::lock_guard lock(mu);
  return std::exchange(captured, {});
}

}  // namespace core::component::geodata::interim
