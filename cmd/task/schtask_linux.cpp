/*
 * Switches the start at login on Linux by writing or deleting one desktop entry. DoCommand checks
 * the disk after each change, so success means that the entry is as asked, not merely that the
 * call went through.
 */
#include <filesystem>

#include "cmd/task/schtask.hpp"
#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"
#include "util/common/path.hpp"
#include "util/xdg/xdg.hpp"

namespace tray::cmd::task {

using core::Fail;
using core::common::format::Errorf;

std::string AutostartEntryPath() { return util::xdg::ConfigHome() + "/autostart/vorla-tiko.desktop"; }

core::Result<std::string> AutostartEntryText(const std::string& exe, const std::string& dir,
                                             const std::string& description) {
  // The program path is quoted as a command argument, which can fail; the description and folder
  // are plain values and are only escaped.
  auto quoted = util::xdg::ExecArg(exe);
  if (!quoted) return Fail(quoted.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorla.Tiko\n"
         "Comment=" +
         util::xdg::Value(description) +
         "\n"
         "Exec=" +
         *quoted +
         "\n"
         "Path=" +
         util::xdg::Value(dir) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n"
         "X-GNOME-Autostart-Delay=5\n";
}

core::Status DoCommand(std::string_view value) {
  const std::string path = AutostartEntryPath();
  if (value == "on") {
    auto text = AutostartEntryText(util::common::ExePath(), util::common::ExeDir(), TaskDescription());
    if (!text) return Fail(text.error());
    if (auto st = util::xdg::WriteEntry(path, *text); !st) return st;
    auto back = core::common::utils::ReadFile(path);
    if (!back) return Fail(back.error());
    // Compared byte for byte, so a truncated or altered file is reported too.
    if (*back != *text) return Fail(Errorf("the autostart entry %s reads back changed", path));
    return {};
  }
  if (value == "off") {
    if (auto st = util::xdg::RemoveEntry(path); !st) return st;
    std::error_code ec;
    // A failed existence check counts as still there, because removal is then unproven.
    if (std::filesystem::exists(path, ec) || ec) return Fail(Errorf("the autostart entry %s is still there", path));
    return {};
  }
  // The match is exact: an empty text or "On" ends here with no file touched.
  return Fail(Errorf("autostart takes \"on\" or \"off\", not %q", value));
}

}  // namespace tray::cmd::task
