/*
 * Stores a picture under a name derived from its own bytes, so a later run finds the right file
 * without any record of the earlier one. iconBytesToFilePathIn checks the directory, then tries to
 * reuse the file, then to create it, and last to replace what stands there by a rename.
 * SetNotifyIcon takes this route for the user's directory and keeps the outcome in iconPath, which
 * is read and written under iconMu.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include <boost/algorithm/hex.hpp>

#include "core/common/crypto/hash.hpp"
#include "core/common/format/format.hpp"
#include "core/log/log.hpp"
#include "static/icon.hpp"

namespace tray::static_ {

namespace {

using core::Fail;
using core::Status;
using core::common::format::Sprintf;

constexpr std::string_view kIconPrefix = "Vorla.Tiko_icon_";

std::string hexMD5(std::string_view bytes) {
  const auto d =
      core::common::crypto::MD5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::string out;
  boost::algorithm::hex_lower(d.begin(), d.end(), std::back_inserter(out));
  return out;
}

// Reads errno, so call it before anything that may change errno, such as an unlink that cleans up.
core::Error sysError(std::string_view what, const std::string& path) {
  return core::Error(Sprintf("%s %s: %s", what, path, std::strerror(errno)));
}

// A closing descriptor.
struct fd {
  int v = -1;
  ~fd() {
    if (v >= 0) ::close(v);
  }
};

// dir exists as a real directory of this user with no access for others, made so when missing.
Status ownDirectory(const std::string& dir) {
  // EEXIST is no failure here: the checks below decide whether the existing entry will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysError("mkdir", dir));
  struct stat st {};
  // lstat, since stat would follow a symbolic link and report the directory behind it.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(sysError("stat", dir));
  if (!S_ISDIR(st.st_mode)) return Fail("icon directory " + dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return Fail("icon directory " + dir + " belongs to another user");
  // 077 covers the group and other bits: 0755 leaves 055 and is refused, 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return Fail("icon directory " + dir + " is open to other users");
  return {};
}

// True when path is a regular file holding exactly bytes.
bool holds(const std::string& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail on a link, so a link counts as not holding the bytes and gets
  // replaced.
  fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.v < 0) return false;
  struct stat st {};
  if (::fstat(f.v, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != bytes.size()) return false;
  std::string got(bytes.size(), '\0');
  size_t at = 0;
  while (at < got.size()) {
    const ssize_t n = ::read(f.v, got.data() + at, got.size() - at);
    // 0 means the file shrank after fstat. That and a read error count as no match, which leads to
    // a rewrite.
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return got == bytes;
}

Status writeAll(int f, std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(f, bytes.data() + at, bytes.size() - at);
    // An interrupted write moved nothing and is repeated from the same offset; a short one
    // advances at.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Sprintf("write: %s", std::strerror(errno)));
    at += static_cast<size_t>(n);
  }
  return {};
}

// Creates path with bytes: true once written, false when something is there already.
Result<bool> createExclusive(const std::string& path, std::string_view bytes) {
  // With O_EXCL an entry already at the name, even a dangling link, gives EEXIST.
  fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (f.v < 0) {
    if (errno == EEXIST) return false;
    return Fail(sysError("create", path));
  }
  // A partly written file is removed, so that it does not keep the name.
  if (auto st = writeAll(f.v, bytes); !st) {
    ::unlink(path.c_str());
    return Fail(st.error());
  }
  return true;
}

// A runtime directory that is relative, a link or another user's is passed over. User 1000 without
// TMPDIR then gets /tmp/Vorla.Tiko-1000.
std::string userDirectory() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    struct stat st {};
    if (::lstat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      return std::string(run) + "/Vorla.Tiko";
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
  return Sprintf("%s/Vorla.Tiko-%d", base, static_cast<int>(::geteuid()));
}

std::mutex iconMu;
std::string iconPath;

}  // namespace

Result<std::string> iconBytesToFilePathIn(const std::string& dir, std::string_view bytes) {
  if (auto st = ownDirectory(dir); !st) return Fail(st.error());
  const std::string path = dir + "/" + std::string(kIconPrefix) + hexMD5(bytes);
  if (holds(path, bytes)) return path;
  auto made = createExclusive(path, bytes);
  if (!made) return Fail(made.error());
  if (*made) return path;
  // Something else is there (a broken or foreign file, a link): put a true copy in its place.
  const std::string tmp = Sprintf("%s.%d.tmp", path, static_cast<int>(::getpid()));
  ::unlink(tmp.c_str());
  // The copy is staged in the same directory, so rename swaps it in as one step and replaces a
  // link itself, not its target.
  auto staged = createExclusive(tmp, bytes);
  if (!staged) return Fail(staged.error());
  if (!*staged) return Fail("create " + tmp + ": file exists");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error is built before unlink can change errno.
    auto err = sysError("rename", tmp);
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  return path;
}

Result<std::string> iconBytesToFilePath(std::string_view bytes) {
  return iconBytesToFilePathIn(userDirectory(), bytes);
}

// The file is written before the lock is taken, so readers do not wait for the disk. A failure
// also clears a path recorded earlier.
void SetNotifyIcon(std::string_view bytes) {
  auto p = iconBytesToFilePath(bytes);
  if (!p) core::log::Warnln("[static] write notification icon: %s", p.error());
  std::lock_guard lock(iconMu);
  iconPath = p ? *p : std::string();
}

std::string NotifyIconPath() {
  std::lock_guard lock(iconMu);
  return iconPath;
}

}  // namespace tray::static_
