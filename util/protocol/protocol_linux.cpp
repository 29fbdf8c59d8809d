/*
 * Registers the link handler by writing the desktop entry and having xdg-mime make it the default,
 * and removes it by editing mimeapps.list and deleting the entry. Both directions stop at the
 * first failing step and end by asking the desktop again through queryDefault, so success rests on
 * its answer and not on the steps alone. Repeating either direction is fine.
 */
#include <filesystem>
#include <sstream>

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"
#include "util/common/path.hpp"
#include "util/exec/exec.hpp"
#include "util/protocol/protocol.hpp"
#include "util/xdg/xdg.hpp"

namespace tray::util::protocol {

using core::Fail;
using core::common::format::Errorf;

namespace {

// The default application of the scheme as the desktop answers it ("" for none).
core::Result<std::string> queryDefault() {
  // The answer ends with a newline; it is trimmed below because callers compare it with kEntryName
  // exactly.
  auto out = exec::Output({"xdg-mime", "query", "default", kMimeType});
  if (!out) return Fail(core::common::errors::Wrap(out.error(), "xdg-mime (Debian package xdg-utils)"));
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return std::move(*out);
}

// Drops this entry from the scheme's lines of mimeapps.list, keeping every other application.
core::Status dropFromMimeApps() {
  const std::string path = xdg::ConfigHome() + "/mimeapps.list";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto text = core::common::utils::ReadFile(path);
  if (!text) return Fail(text.error());
  std::istringstream in(*text);
  std::string out, line;
  bool changed = false;
  // With the "=" in the key, a longer type that merely begins with kMimeType does not match. Group
  // headings are not looked at, so matching lines in every group are treated alike.
  const std::string key = std::string(kMimeType) + "=";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) {
      std::string kept;
      std::istringstream apps(line.substr(key.size()));
      // For example "vorla-tiko-protocol.desktop;other.desktop;" becomes "other.desktop;".
      for (std::string app; std::getline(apps, app, ';');) {
        if (app.empty()) continue;
        if (app == kEntryName) {
          changed = true;
          continue;
        }
        kept += app + ";";
      }
      // With no application left the whole line goes, rather than staying as a key without a
      // value.
      if (kept.empty()) continue;
      line = key + kept;
    }
    out += line + "\n";
  }
  // A list that never named this entry is not rewritten.
  if (!changed) return {};
  return xdg::WriteEntry(path, out);
}

}  // namespace

std::string EntryPath() { return xdg::DataHome() + "/applications/" + kEntryName; }

core::Result<std::string> EntryText(const std::string& exe) {
  auto quoted = xdg::ExecArg(exe);
  if (!quoted) return Fail(quoted.error());
  // %u is the desktop-entry code for a single URL; it stands outside the quoted program path, as
  // field codes must not be used inside quotes.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorla Protocol\n"
         "Exec=" +
         *quoted +
         " call --protocol=%u\n"
         "MimeType=" +
         kMimeType +
         ";\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

core::Status RegisterCommandProtocol(bool enable) {
  if (enable) {
    auto text = EntryText(common::ExePath());
    if (!text) return Fail(text.error());
    if (auto st = xdg::WriteEntry(EntryPath(), *text); !st) return st;
    // The default is set by file name, so the entry has to be written before this.
    if (auto st = exec::Run({"xdg-mime", "default", kEntryName, kMimeType}); !st) {
      return Fail(core::common::errors::Wrap(st.error(), "xdg-mime (Debian package xdg-utils)"));
    }
    auto now = queryDefault();
    if (!now) return Fail(now.error());
    if (*now != kEntryName) {
      return Fail(Errorf("the desktop opens %s links with %q, not with %s", kMimeType, *now, kEntryName));
    }
    return {};
  }
  // The default goes before the file: if this step fails, the list does not name an entry that has
  // been deleted.
  if (auto st = dropFromMimeApps(); !st) return st;
  if (auto st = xdg::RemoveEntry(EntryPath()); !st) return st;
  auto now = queryDefault();
  if (!now) return Fail(now.error());
  // No default and another application's default both count as removed.
  if (*now == kEntryName) return Fail(Errorf("the desktop still opens %s links with %s", kMimeType, kEntryName));
  return {};
}

}  // namespace tray::util::protocol
