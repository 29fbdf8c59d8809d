// The core log. A log call formats one message, hands it as an Event to the fan-out thread
// (returning once that thread has taken it, so events reach every subscriber in the order the
// calls handed them over, across threads), then prints it to standard output when its level
// reaches the current threshold. Subscribers get every event whatever its level and filter
// themselves. The log writes no file of its own.
//
//   log::Infoln("[TCP] %s --> %s", src, dst);
//   auto sub = log::Subscribe();                       // queue of 200 events
//   std::thread([sub] { while (auto ev = sub.Next()) write(*ev); }).detach();
//   ...  log::UnSubscribe(sub);                        // ends the reading loop
//
// Log calls may come from any thread: io threads, the UI thread, others. How a log call is
// kept from deadlocking the process:
//   - The fan-out runs on its own OS thread, never on the io pool.
//   - A log call made on the fan-out thread itself is printed only; it never waits on the
//     thread it runs on.
//   - A log call waits while the fan-out takes its event, and the fan-out waits only for room
//     in a full subscriber queue whose drainer can still run (see observable.hpp): a drainer
//     thread that is itself waiting in a log call (drain code that logs), or an io pool whose
//     every thread is waiting in a log call (a coroutine drainer that cannot be resumed), makes
//     the fan-out queue the event past the bound and go on. So no cycle of waits runs through
//     the log alone.
//   - UnSubscribe closes the queue before it takes the fan-out's lock, so a subscriber that
//     stopped draining can always be removed from another thread, which frees the fan-out.
//   - Drainers use Next() on a thread of their own or Receive() in a coroutine; neither
//     blocks an io thread. Drain code must not log and must not wait on anything but its
//     subscription; while it does neither, its queue keeps moving.
// Fatalln prints and ends the process with exit code 1; it never reaches the subscribers.
#pragma once

#include <string>
#include <string_view>

#include "core/common/format/format.hpp"
#include "core/common/observable/observable.hpp"
#include "core/log/level.hpp"

namespace core::log {

struct Event {
  log::LogLevel LogLevel = log::LogLevel::Info;
  std::string Payload;

  // The level's name: "debug", "info", "warning", "error", "silent", else "unknown".
  std::string Type() const;
};

using Subscription = common::observable::Subscription<Event>;

// Formats, hands the event to the fan-out and prints it subject to the level.
void newLog(log::LogLevel level, std::string payload);
// Prints at fatal level and ends the process with exit code 1.
[[noreturn]] void fatal(std::string payload);

template <class... A>
void Infoln(std::string_view format, const A&... args) {
  newLog(LogLevel::Info, common::format::Sprintf(format, args...));
}
template <class... A>
void Warnln(std::string_view format, const A&... args) {
  newLog(LogLevel::Warning, common::format::Sprintf(format, args...));
}
template <class... A>
void Errorln(std::string_view format, const A&... args) {
  newLog(LogLevel::Error, common::format::Sprintf(format, args...));
}
template <class... A>
void Debugln(std::string_view format, const A&... args) {
  newLog(LogLevel::Debug, common::format::Sprintf(format, args...));
}
template <class... A>
[[noreturn]] void Fatalln(std::string_view format, const A&... args) {
  fatal(common::format::Sprintf(format, args...));
}

// A new subscription that receives every event handed over from now on.
Subscription Subscribe();
// Removes the subscription and closes its queue, which ends its reader; a second call, or a
// subscription that is not the log's, does nothing.
void UnSubscribe(const Subscription& sub);

// The printing threshold (initially info). Word-sized atomic; no ordering with other state.
void SetLevel(log::LogLevel level);
log::LogLevel Level();

}  // namespace core::log
