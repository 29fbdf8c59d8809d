/*
 * Keeps one log file for each local half day and appends to it. Open prepares the directory, opens
 * the current file and clears out old ones. Each Write works out the name for the present moment
 * and, when it differs from path_, goes through openCurrent and removeExpired before it writes.
 * path_ and fd_ change together, and the link is renewed right after them. File names are the only
 * record of age, so FileName and periodEnd must agree on their shape.
 */
#include "log/rotate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"

namespace tray::log {

namespace fs = std::filesystem;
namespace clk = core::common::clock;

namespace {

std::tm localTime(clk::WallTime t) {
  const std::time_t secs = clk::WallTime::clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// The end of the period a file's name names ("<stem>_2024-03-05-PM.log"), or nothing for a
// name of another shape.
std::optional<clk::WallTime> periodEnd(const std::string& stem, const std::string& name) {
  const std::string prefix = stem + "_";
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
  // The 4 is the length of ".log". The prefix ends in an underscore, which ".log" lacks, so the
  // two cannot overlap and the length cannot wrap below zero.
  const std::string mid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  int y = 0, m = 0, d = 0;
  char half[3] = {};
  int used = 0;
  // A middle part such as "2024-03-05-PM" has 13 characters, and %n confirms that the scan
  // consumed all of them. Since %2c adds no terminator, half is only read as two characters.
  if (mid.size() != 13 || std::sscanf(mid.c_str(), "%4d-%2d-%2d-%2c%n", &y, &m, &d, half, &used) != 4 || used != 13) {
    return std::nullopt;
  }
  const std::string h(half, 2);
  if (h != "AM" && h != "PM") return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // A morning ends at noon and an afternoon at midnight, so the PM file of 31 December ends at
  // 00:00 on 1 January.
  tm.tm_hour = h == "AM" ? 12 : 24;  // mktime carries hour 24 into the next day
  tm.tm_isdst = -1;
  const std::time_t end = std::mktime(&tm);
  if (end == static_cast<std::time_t>(-1)) return std::nullopt;
  return clk::WallTime::clock::from_time_t(end);
}

}  // namespace

// Midnight belongs to AM and noon to PM. The zero padding gives the fixed width that periodEnd
// insists on.
std::string RotatingFile::FileName(const std::string& base, clk::WallTime t) {
  const std::tm tm = localTime(t);
  return base + core::Sprintf("_%04d-%02d-%02d-%s.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour < 12 ? "AM" : "PM");
}

const clk::Clock& RotatingFile::clock() const { return opts_.clock ? *opts_.clock : clk::Default(); }

core::Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(RotateOptions opts) {
  const fs::path dir = fs::path(opts.base).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::Fail(core::common::utils::PathError("mkdir", dir.string(), ec.value()));
  // The log holds what the user did and where; only the user reads it.
  if (::chmod(dir.c_str(), 0700) != 0) return core::Fail(core::common::utils::PathError("chmod", dir.string(), errno));
  std::unique_ptr<RotatingFile> f(new RotatingFile(std::move(opts)));
  const auto now = f->clock().WallNow();
  if (auto st = f->openCurrent(FileName(f->opts_.base, now)); !st) return core::Fail(st.error());
  // Runs after openCurrent because it needs path_ to spare the file in use. Failed deletions do
  // not make Open fail.
  f->removeExpired(now);
  return f;
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

core::Status RotatingFile::openCurrent(const std::string& path) {
  // Append mode lets a restart within the same half day continue the existing file instead of
  // overwriting it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::common::utils::PathError("open", path, errno));
  ::fchmod(fd, 0600);
  // The old file is closed only once the new one is open, so a failed open leaves fd_ and path_ as
  // they were.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  relink();
  return {};
}

// The link is replaced in one rename, so a follower of it never finds it missing. A system
// that refuses links leaves the program without one; the log itself goes on.
void RotatingFile::relink() {
  const std::string link = LinkPath();
  // symlink refuses a name that exists, so a temporary link left from an earlier run is removed
  // first.
  const std::string tmp = link + ".tmp";
  ::unlink(tmp.c_str());
  // Only the file name goes into the link, so it still resolves when the whole directory is moved.
  if (::symlink(fs::path(path_).filename().c_str(), tmp.c_str()) != 0) return;
  if (::rename(tmp.c_str(), link.c_str()) != 0) ::unlink(tmp.c_str());
}

void RotatingFile::removeExpired(clk::WallTime now) {
  const fs::path base(opts_.base);
  const std::string stem = base.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(base.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto ended = periodEnd(stem, name);
    // Passes over names of another shape and the file being written to, however old its period is.
    if (!ended || it->path().string() == path_) continue;
    if (*ended + opts_.maxAge < now) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

core::Status RotatingFile::Write(std::string_view data) {
  const auto now = clock().WallNow();
  // Comparing names also covers a clock that is set back: the earlier period's file is opened
  // again and appended to.
  if (std::string next = FileName(opts_.base, now); next != path_) {
    if (auto st = openCurrent(next); !st) return st;
    removeExpired(now);
  }
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with the rest, and a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::common::utils::PathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tray::log
