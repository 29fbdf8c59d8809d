/*
 * Finds the user's data and configuration directories and prepares, writes and removes desktop
 * entries. A caller escapes the single parts with ExecArg or Value, joins them into the entry's
 * text and passes that to WriteEntry, which escapes nothing itself.
 */
#include "util/xdg/xdg.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "constant/path.hpp"
#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"

namespace tray::util::xdg {

namespace {

std::string fromEnv(const char* name, const char* fallback) {
  // An empty value fails the '/' test like a relative one, so both lead to the fallback under the
  // home directory.
  if (const char* v = std::getenv(name); v && *v == '/') return v;
  return constant::HomeDir() + "/" + fallback;
}

}  // namespace

std::string DataHome() { return fromEnv("XDG_DATA_HOME", ".local/share"); }
std::string ConfigHome() { return fromEnv("XDG_CONFIG_HOME", ".config"); }

core::Result<std::string> ExecArg(std::string_view word) {
  std::string out = "\"";
  // The bytes are read unsigned; as signed chars, UTF-8 bytes from 0x80 up would be negative and
  // be refused as control characters.
  for (unsigned char c : word) {
    if (c < 0x20 || c == 0x7f) {
      return core::Fail(core::common::format::Errorf("%q cannot stand in a desktop entry", word));
    }
    switch (c) {
      // Inside double quotes these four are escaped with a backslash; the value's own rule then
      // doubles that backslash again.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += static_cast<char>(c);
        break;
      case '\\':
        // One backslash becomes four: reading the value halves them to two, and removing the
        // quoting leaves one.
        out += "\\\\\\\\";
        break;
      case '%':
        // A single % would start a field code of the Exec line.
        out += "%%";
        break;
      default:
        out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string Value(std::string_view text) {
  std::string out;
  // One pass over the input, so the backslashes added here are not escaped again.
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

core::Status WriteEntry(const std::string& path, std::string_view text) {
  std::error_code ec;
  // With ec a failure comes back as a status instead of an exception; a directory that already
  // exists is no failure.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return core::Fail(core::common::utils::PathError("mkdir", path, ec.value()));
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return core::common::utils::WriteFileAtomic(path, bytes);
}

core::Status RemoveEntry(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::common::utils::PathError("remove", path, errno));
  }
  return {};
}

}  // namespace tray::util::xdg
