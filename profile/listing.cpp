/*
 * Lists a directory's profiles in two passes: the entries are collected and sorted by file name,
 * then each ".yaml" file is opened for its first line, size and time. A file that fails a step is
 * logged, reported through the notice and passed over, so the loop goes on. A failure while
 * reading the directory itself gives an empty list.
 */
#include "profile/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"
#include "log/log.hpp"
#include "profile/profile.hpp"

namespace tray::profile {

namespace {

using core::common::format::Sprintf;

// The first line of the open file, at most 4096 bytes; an error for an empty file.
core::common::errors::Result<std::string> firstLine(int fd, const std::string& path) {
  std::string line;
  char buf[4096];
  // Each read asks for what is left of the 4096 bytes, so a longer line comes back cut there
  // instead of loading the file.
  while (line.size() < sizeof buf) {
    const ssize_t n = ::read(fd, buf, sizeof buf - line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::common::utils::PathError("read", path, errno));
    if (n == 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  if (line.empty()) return std::unexpected(core::common::errors::Error("EOF"));
  // Without a newline find gives npos and the whole text is kept. A file starting with a newline
  // yields an empty line, not an error.
  return line.substr(0, line.find('\n'));
}

}  // namespace

std::vector<ProfileFile> ListProfiles(const std::string& dir, const Notice& notice) {
  std::vector<ProfileFile> out;
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // An error halfway through the walk lands here too, and the entries gathered so far are dropped.
  if (ec) {
    const auto line = Sprintf("ReadDir error: %s: %s", dir, ec.message());
    log::Errorln("[profile] %s", line);
    if (notice) notice(line);
    return out;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const std::string file = e.path().filename().string();
    if (e.path().extension() != ".yaml" || file == ".yaml") continue;
    const std::string path = e.path().string();
    const std::string name = GetConfigName(file);
    auto skip = [&](const std::string& why) {
      const auto line = Sprintf("%s skipped: %s", file, why);
      log::Errorln("[profile] %s", line);
      if (notice) notice(line);
    };
    // Asking for write access leaves out files the program may not rewrite, and a directory named
    // "x.yaml" fails here as well.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      skip(core::common::utils::PathError("open", path, errno).Message());
      continue;
    }
    struct stat st {};
    auto line = firstLine(fd, path);
    // Size and time come from the open descriptor, so they belong to the file whose line was read
    // even if the path is replaced meanwhile.
    const bool stated = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!line) {
      skip(line.error().Message());
      continue;
    }
    if (!stated || !S_ISREG(st.st_mode)) {
      skip("not a regular file");
      continue;
    }
    out.push_back(
        {.Name = name,
         .Url = GetTagLineUrl(*line),
         .Size = static_cast<int64_t>(st.st_size),
         .Time = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)))});
  }
  return out;
}

}  // namespace tray::profile
