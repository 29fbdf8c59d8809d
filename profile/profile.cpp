#include "profile/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <vector>

#include "constant/path.hpp"
#include "core/common/utils/file.hpp"
#include "util/file/file.hpp"
#include "log/log.hpp"

namespace tray::profile {

namespace {

using common::FileEvent;

struct candidate {
  std::string path;  // as found: a full path (event) or a name in the profile directory (scan)
  bool fromEvent = false;
  bool remove = false;
};

// "x.yaml" -> ".yaml": the text from the last "." after the last separator.
std::string_view extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string baseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The record of a new profile from its open file: size, time, digest and header URL. "EOF" when
// the file holds no first line.
// A file the watcher reported carries no size, and the time of the event.
core::common::errors::Result<Info> readInfo(int fd, const std::string& path, const std::string& name, bool fromEvent) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(core::common::utils::PathError("stat", path, errno));
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::common::utils::PathError("read", path, errno));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  if (content.empty()) return std::unexpected(core::common::errors::Error("EOF"));
  Info info;
  info.Name = name;
  info.FileSize = util::file::FormatHumanizedFileSize(fromEvent ? 0 : static_cast<int64_t>(st.st_size));
  info.UpdateTime = fromEvent ? std::chrono::system_clock::now()
                              : std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  std::istringstream reader(content);
  info.FileHash = util::file::GetHash(reader, 32);
  info.Url = GetTagLineUrl(std::string_view(content).substr(0, content.find('\n')));
  return info;
}

// One candidate under profileMutex.
void refreshOne(const candidate& c) {
  if (extension(c.path) != ".yaml") return;
  const std::string path = c.path.starts_with('/') ? c.path : constant::ProfileDir() + "/" + c.path;
  const std::string name = GetConfigName(baseName(c.path));
  if (c.remove) {
    RemoveProfile(name);
    return;
  }
  // Opened for writing as well: a profile the program may not rewrite is not offered.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    log::Errorln("[profile] RefreshProfiles OpenFile error: %v", core::common::utils::PathError("open", path, errno));
    return;
  }
  const bool exists = profileMap.contains(name);
  log::Infoln("[profile] profile <%s> is %s", name, exists ? "exists" : "not exists");
  if (!exists) {
    auto info = readInfo(fd, path, name, c.fromEvent);
    if (!info) {
      log::Errorln("[profile] RefreshProfiles ReadLine error: %v", info.error());
    }
    const bool closed = ::close(fd) == 0;
    if (info && closed) {
      auto raw = std::make_shared<RawData>();
      raw->FileInfo = std::move(*info);
      profileList.push_back(raw);
      raw->FileInfoListElem = std::prev(profileList.end());
      profileMap.emplace(name, std::move(raw));
    }
    return;
  }
  ::close(fd);
}

}  // namespace

void RefreshProfiles(const std::optional<FileEvent>& ev) {
  std::lock_guard lock(profileMutex);
  std::vector<candidate> candidates;
  if (ev) {
    const bool remove = ev->Ops == FileEvent::Remove || ev->Ops == FileEvent::Rename;
    candidates.push_back({ev->Name, true, remove});
  } else {
    std::error_code ec;
    std::filesystem::directory_iterator it(constant::ProfileDir(), ec);
    if (ec) {
      log::Errorln("[profile] RefreshProfiles ReadDir error: %v",
                   core::common::utils::PathError("open", constant::ProfileDir(), ec.value()));
      return;
    }
    for (const auto& e : it) candidates.push_back({e.path().filename().string()});
    std::sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return a.path < b.path; });
  }
  for (const auto& c : candidates) refreshOne(c);
}

bool RemoveProfile(std::string_view name) {
  auto it = profileMap.find(name);
  if (it == profileMap.end()) return false;
  RawDataPtr raw = it->second;
  profileMap.erase(it);
  if (raw->FileInfo) profileList.erase(raw->FileInfoListElem);
  if (raw->MenuItemEx) {
    log::Infoln("[profile] removed: %s", std::string(name));
    raw->MenuItemEx->Delete();
  }
  return true;
}

std::string GetConfigName(std::string_view name) {
  const size_t cut = name.rfind('\\');
  const size_t end = name.rfind(".yaml");
  if (cut != std::string_view::npos && end != std::string_view::npos && end > cut) {
    return std::string(name.substr(cut + 1, end - cut - 1));
  }
  if (name.ends_with(".yaml")) name.remove_suffix(5);
  return std::string(name);
}

std::string GetTagLineUrl(std::string_view line) {
  // The pattern "# Vorla.Tiko : (http.*)": not anchored, any one character after "Vorla", the
  // URL up to the end of the line (a line end's carriage return is not part of it).
  constexpr std::string_view head = "# Vorla";
  constexpr std::string_view tail = "Tiko : http";
  for (size_t i = line.find(head); i != std::string_view::npos; i = line.find(head, i + 1)) {
    const size_t t = i + head.size() + 1;
    if (t <= line.size() && line.substr(t, tail.size()) == tail) {
      std::string_view url = line.substr(t + tail.size() - 4);
      while (!url.empty() && (url.back() == '\r' || url.back() == '\n')) url.remove_suffix(1);
      return std::string(url);
    }
  }
  return {};
}

}  // namespace tray::profile
