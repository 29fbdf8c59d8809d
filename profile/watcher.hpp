// Watching the profile directory: every write, removal or rename of a file there is reported
// once, 100 milliseconds after its first event; further events of that file until the report
// has been handled count as the same change. A file moved into the directory counts as
// written; a creation or attribute change alone is no change.
//
//   StartProfileWatcher();        // after the profile directory exists; reports to
//                                 // common::ProfileChangedCallback for the life of the process
//   Watcher w(dir, [](const common::FileEvent& ev) { ... });   // tests: stops when destroyed
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/state.hpp"

namespace tray::profile {

using DeliverFunc = std::function<void(const common::FileEvent&)>;

// The debounce of the watcher: the first event of a path is delivered delay after it came, on
// the debouncer's own thread; events of that path that come before the delivery has returned
// are dropped.
class Debouncer {
 public:
  Debouncer(std::chrono::milliseconds delay, DeliverFunc deliver);
  // Delivers nothing more; waits for a delivery under way.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void Add(const common::FileEvent& ev);

 private:
  struct record {
    common::FileEvent first;
    std::chrono::steady_clock::time_point due;
    bool delivering = false;
  };
  void run();

  const std::chrono::milliseconds delay_;
  DeliverFunc deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, record> table_;
  bool stop_ = false;
  std::thread thread_;
};

// A watch of one directory, reporting through a Debouncer of 100 milliseconds. Errors are
// logged with the lines of the profile watcher; after one, no change is reported any more.
class Watcher {
 public:
  Watcher(const std::string& dir, DeliverFunc deliver);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Whether the directory is being watched.
  bool Watching() const { return watching_; }

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
  bool watching_ = false;
};

// The process's watcher of the profile directory, reporting to common::ProfileChangedCallback.
// Later calls do nothing.
void StartProfileWatcher();

}  // namespace tray::profile
