// The core log. A log call never waits for another thread: it checks the level first (a line
// that nobody prints and nobody subscribes to costs that check alone), formats the message and
// queues it for the fan-out thread, which prints it to standard output when its level reached
// the threshold at the time of the call and copies it to every subscriber. Subscribers get every
// event whatever its level and filter themselves. The log writes no file of its own.
//
//   log::Infoln("[TCP] %s --> %s", src, dst);
//   auto sub = log::Subscribe();                       // queue of 200 events
//   std::thread([sub] { while (auto ev = sub.Next()) write(*ev); }).detach();
//   ...  log::UnSubscribe(sub);                        // ends the reading loop
//
// Log calls may come from any thread: io threads, the UI thread, the fan-out thread itself
// (drain code that logs). Events keep the order of the calls, across threads. A subscriber that
// does not keep up loses events instead of holding up the process: once its queue has room
// again it first receives a warning event saying how many it lost ("[Log] 12 events lost: queue
// full"). Drainers use Next() on a thread of their own or Receive() in a
// coroutine. Fatalln prints and ends the process with exit code 1; it never reaches the
// subscribers.
#pragma once

#include <chrono>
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

// True when a line at level would be printed or has a subscriber to go to: the check a log call
// makes before it formats anything.
bool Wanted(log::LogLevel level);
// Hands the event to the fan-out; printed there subject to the level at the time of this call.
void newLog(log::LogLevel level, std::string payload);
// Prints at fatal level (after what is already queued) and ends the process with exit code 1.
[[noreturn]] void fatal(std::string payload);

template <class... A>
void Infoln(std::string_view format, const A&... args) {
  if (Wanted(LogLevel::Info)) newLog(LogLevel::Info, common::format::Sprintf(format, args...));
}
template <class... A>
void Warnln(std::string_view format, const A&... args) {
  if (Wanted(LogLevel::Warning)) newLog(LogLevel::Warning, common::format::Sprintf(format, args...));
}
template <class... A>
void Errorln(std::string_view format, const A&... args) {
  if (Wanted(LogLevel::Error)) newLog(LogLevel::Error, common::format::Sprintf(format, args...));
}
template <class... A>
void Debugln(std::string_view format, const A&... args) {
  if (Wanted(LogLevel::Debug)) newLog(LogLevel::Debug, common::format::Sprintf(format, args...));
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

// Blocks the calling thread until every event logged before the call has been printed and
// handed to the subscribers' queues, or until limit passes (false then). For tests and for the
// end of the process; never call it on an io thread.
bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

// The printing threshold (initially info). Word-sized atomic; no ordering with other state.
void SetLevel(log::LogLevel level);
log::LogLevel Level();

// Starts the fan-out and installs the log as the reporter of exceptions that escape detached
// tasks (the first log call or Subscribe does the same). Start-up calls it; it is idempotent.
void Init();

}  // namespace core::log
