// The start-up message queue: messages written before the log is in use wait here, in order,
// until start-up drains them into the log, one log event per line.
//
//   mq::WriteMsg("crash", "reporter ready in %s", dir);     // "[crash] reporter ready in /x"
//   mq::PrintMsg([](std::string_view line) { log::Infoln(line); });
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/common/format/format.hpp"

namespace tray::app::bridge::mq {

// Drained lines longer than this come out in pieces of at most this many bytes.
inline constexpr size_t kLineLimit = 4096;

// Takes one drained line, without its line end, as a text to log as it is.
using Printer = std::function<void(std::string_view line)>;

namespace detail {
void append(std::string message);
}  // namespace detail

// Queues "[tag] " + the format applied to the arguments, ended by "\r\n". The format is
// applied even without arguments, as the message's own format.
template <class... A>
void WriteMsg(std::string_view tag, std::string_view format, const A&... args) {
  const std::string framed = core::Sprintf("[%s] %s\r\n", tag, format);
  detail::append(core::Sprintf(framed, args...));
}

// Hands every queued line to printer, in order, and empties the queue.
void PrintMsg(const Printer& printer);

}  // namespace tray::app::bridge::mq
