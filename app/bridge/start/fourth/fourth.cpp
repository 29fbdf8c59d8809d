#include "app/bridge/start/fourth/fourth.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "app/notify.hpp"
#include "common/state.hpp"
#include "constant/path.hpp"
#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"
#include "embedded/default_profile.hpp"
#include "embedded/mixin.hpp"
#include "log/log.hpp"
#include "profile/write.hpp"
#include "util/common/path.hpp"

namespace tray::app::bridge::start::fourth {

namespace {

using core::common::errors::Error;
using core::common::format::Sprintf;

void report(const std::string& text) {
  log::Errorln("%s", text);
  NotifyError(text);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Creates dir and its missing parents: the parents 0755, dir itself with mode (whatever the
// umask would allow more).
Status makeDir(const std::string& dir, mode_t mode) {
  std::error_code ec;
  const auto parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(core::common::utils::PathError("mkdir", parent.string(), ec.value()));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(core::common::utils::PathError("mkdir", dir, errno));
  }
  if (::chmod(dir.c_str(), mode) != 0) return std::unexpected(core::common::utils::PathError("chmod", dir, errno));
  return {};
}

// "Exec" quoting of the desktop entry format: the path in double quotes, with the characters
// that are special inside them escaped.
std::string execQuote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // The desktop format escapes backslashes once more in every string value.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void menuEntry() {
  const std::string& dir = constant::StartMenuDir();
  if (!dir.empty() && exists(dir)) return;
  if (dir.empty()) {
    report(Sprintf("cannot create lnk dir: %v", "no home directory"));
    return;
  }
  if (auto st = makeDir(dir, 0755); !st) {
    report(Sprintf("cannot create lnk dir: %v", st.error()));
    return;
  }
  // A missing entry is no reason to stop: the program runs without it.
  (void)MakeLink(util::common::ExePath(), dir + "/Vorla.Tiko.desktop");
}

bool profileDir() {
  const std::string& dir = constant::ProfileDir();
  if (exists(dir)) return true;
  if (auto st = makeDir(dir, 0700); !st) {
    report(Sprintf("cannot create config dir: %v", st.error()));
    common::DisabledCore = true;
    return false;
  }
  if (auto st = profile::WriteProfile(dir + "/config.yaml", DefaultProfile()); !st) {
    report(Sprintf("write default core config file error: %s", st.error()));
  }
  return true;
}

void mixinDir() {
  const std::string& dir = constant::MixinDir();
  if (exists(dir)) return;
  if (auto st = makeDir(dir, 0700); !st) {
    report(Sprintf("cannot create mixin dir: %v", st.error()));
    common::DisabledCore = true;
    return;
  }
  const auto files = embedded::mixin();
  if (files.empty()) {
    report(Sprintf("cannot find minxin.yaml(s): %v", "no overlay is built in"));
    return;
  }
  for (const auto& f : files) {
    if (auto st = profile::WriteProfile(dir + "/" + std::string(f.path), f.bytes); !st) {
      report(Sprintf("cannot create minxin.yaml(s): %v", st.error()));
      return;
    }
  }
}

}  // namespace

std::string_view DefaultProfile() {
  for (const auto& f : embedded::default_profile()) {
    if (f.path == "config.yaml") return f.bytes;
  }
  return {};
}

Status MakeLink(const std::string& target, const std::string& linkPath) {
  const std::string dir = std::filesystem::path(target).parent_path().string();
  const std::string entry = Sprintf(
      "[Desktop Entry]\nType=Application\nName=Vorla.Tiko\nComment=Rule-based proxy client\nExec=%s\nPath=%s\n"
      "Terminal=false\nCategories=Network;\n",
      execQuote(target), dir);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(entry.data()), entry.size());
  return core::common::utils::WriteFileAtomic(linkPath, bytes);
}

void Run() {
  log::Infoln("[bridge] Step Fourth: Checking...");
  // The menu entry comes first but a failure there skips nothing: without the profile and
  // overlay directories the core would have nothing to start.
  menuEntry();
  if (!profileDir()) return;
  mixinDir();
}

}  // namespace tray::app::bridge::start::fourth
