/*
 * Turns a profile name into a file path in two stages: the name is checked byte by byte, then the
 * joined and cleaned path must still begin with the cleaned directory. Either failure returns an
 * error, so no path is handed out for a refused name.
 */
#include "profile/name.hpp"

#include "core/common/format/format.hpp"
#include "constant/path.hpp"
#include "core/constant/path.hpp"

namespace tray::profile {

namespace {
using core::common::errors::Error;
using core::common::format::Errorf;

// Counted in bytes, not characters: a name of three-byte UTF-8 characters may have 66 of them.
constexpr size_t kMaxNameBytes = 200;

Status invalid(std::string_view name, std::string_view why) {
  return std::unexpected(Errorf("invalid profile name %q: %s", std::string(name), why));
}
}  // namespace

Status CheckProfileName(std::string_view name) {
  if (name.empty()) return invalid(name, "empty");
  if (name.size() > kMaxNameBytes) return invalid(name, "too long");
  if (name.front() == '.') return invalid(name, "starts with a dot");
  for (const char c : name) {
    // Where char is signed, UTF-8 bytes are negative: 0xE8 would be -24, below 0x20, and be
    // refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return invalid(name, "holds a control character");
    if (c == '/' || c == '\\' || c == ':') return invalid(name, "holds a path separator");
  }
  return {};
}

Result<std::string> ProfilePathIn(const std::string& dir, std::string_view name) {
  if (auto st = CheckProfileName(name); !st) return std::unexpected(st.error());
  const std::string base = core::constant::CleanPath(dir);
  std::string path = core::constant::CleanPath(base + "/" + std::string(name) + ".yaml");
  // A checked name has no separator, so this holds; it stays as the last guard of the rule.
  if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/') {
    return std::unexpected(Errorf("profile %q is not inside the profile directory", std::string(name)));
  }
  return path;
}

Result<std::string> ProfilePath(std::string_view name) { return ProfilePathIn(constant::ProfileDir(), name); }

}  // namespace tray::profile
