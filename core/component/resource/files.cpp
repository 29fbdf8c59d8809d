/*
 * Wraps POSIX file calls so that each failure comes back as a value naming the operation and the
 * path. safeWrite first has makeDirs create the missing parents, then hands the bytes to the
 * atomic writer. The other functions work on the path directly, and no state is kept between
 * calls.
 */
#include "core/component/resource/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/utils/file.hpp"

namespace core::component::resource {

namespace {

// "op path: reason", the reason as the system words it.
Error pathError(std::string_view op, const std::string& path, int err = errno) {
  return common::utils::PathError(op, path, err);
}

std::string parentOf(const std::string& path) {
  // "a/b.yaml" gives "a", "b.yaml" gives "." and "/b" gives "/".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0755 for what is made.
Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded here, so errno holds nothing useful and the reason is passed explicitly.
    return Fail(pathError("mkdir", dir, ENOTDIR));
  }
  if (errno != ENOENT) return Fail(pathError("mkdir", dir));
  std::string parent = parentOf(dir);
  // "/" and "." are their own parents; without this test the recursion would not end there.
  if (parent != dir) {
    if (auto p = makeDirs(parent); !p) return p;
  }
  // Another process may have made dir since the stat, so EEXIST counts as done.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(pathError("mkdir", dir));
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> readFile(const std::string& path) { return common::utils::ReadFileBytes(path); }

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<WallTime> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(pathError("stat", path));
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since));
}

Status touch(const std::string& path, WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  // 1500000000 ns splits into 1 s and 500000000 ns.
  times[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = static_cast<long>(ns % 1000000000);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Fail(pathError("chtimes", path));
  return {};
}

Status safeWrite(const std::string& path, std::span<const uint8_t> bytes) {
  if (auto st = makeDirs(parentOf(path)); !st) return st;
  return common::utils::WriteFileAtomic(path, bytes);
}

}  // namespace core::component::resource
