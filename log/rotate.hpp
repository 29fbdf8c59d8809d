// The rotating log file: base + "_YYYY-MM-DD-AM.log" (or PM) for the half day of local time it
// covers, a new one begun when the half day changes, files of periods that ended more than the
// maximum age ago deleted, and the link base + ".log" (a symbolic link) always naming the
// current file. The directory is private to the user (0700), the files too (0600).
//
//   auto f = RotatingFile::Open({.base = dir + "/log/Vorla.Tiko"});
//   if (auto st = (*f)->Write("line\n"); !st) ...;
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/clock/clock.hpp"
#include "core/common/errors/errors.hpp"

namespace tray::log {

struct RotateOptions {
  std::string base;                           // path and name without the period and ".log"
  std::chrono::hours maxAge{360};             // files of periods older than this are deleted
  const core::common::clock::Clock* clock{};  // the process's clock when null
};

class RotatingFile {
 public:
  // Makes the directory and opens the file of the current period.
  static core::Result<std::unique_ptr<RotatingFile>> Open(RotateOptions opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data whole to the file of the current period, rotating first when it changed.
  core::Status Write(std::string_view data);
  // The path of the file written to now.
  const std::string& CurrentPath() const { return path_; }
  // The link's path: base + ".log".
  std::string LinkPath() const { return opts_.base + ".log"; }

  // The file of the half day of local time that t falls in.
  static std::string FileName(const std::string& base, core::common::clock::WallTime t);

 private:
  explicit RotatingFile(RotateOptions opts) : opts_(std::move(opts)) {}
  const core::common::clock::Clock& clock() const;
  core::Status openCurrent(const std::string& path);
  void relink();
  void removeExpired(core::common::clock::WallTime now);

  RotateOptions opts_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace tray::log
