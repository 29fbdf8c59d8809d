// The settings file's text.
#include <ctime>

#include "config/config.hpp"
#include "core/common/format/format.hpp"
#include "core/common/value/yaml.hpp"

namespace tray::config {

namespace {

using core::common::value::Mapping;

// Words that some YAML reader takes for a boolean or null when they stand unquoted.
bool readsAsOtherKind(std::string_view s) {
  // These spellings match exactly. A string such as "no" would come back as false from a reader
  // that takes it for a boolean, so it has to be quoted.
  static constexpr std::string_view words[] = {"y",  "Y",    "yes",  "Yes",  "YES",   "n",     "N",     "no", "No",
                                               "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",
                                               "ON", "off",  "Off",  "OFF",  "null",  "Null",  "NULL",  "~"};
  for (auto w : words) {
    if (s == w) return true;
  }
  // The resolver catches what the list leaves out, numbers for one: the string 7890 is quoted and
  // so reads back as a string.
  return !core::common::value::ResolvePlainScalar(s).IsString();
}

// True when s can stand unquoted and still read back as the same string. An empty string or outer
// spaces would be lost in plain form; the empty test also has to come before front() and back().
bool plainSafe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || readsAsOtherKind(s)) return false;
  // Tested at the front only, where YAML gives these characters a meaning: -a is quoted, while a-b
  // passes.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  for (unsigned char c : s) {
    // Bytes from 0x80 up belong to UTF-8 characters and pass. The colon and # are not in the list,
    // so "a: b" is quoted rather than read as a mapping.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
                    std::string_view("_./()+- ").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// YAML's double-quoted form takes the same escapes as the system's quoting.
std::string text(std::string_view s) { return plainSafe(s) ? std::string(s) : core::common::format::Quote(s); }

std::string scalar(const Value& v) {
  if (const auto* s = v.IfString()) return text(*s);
  // Flow style keeps a list or an empty mapping on its key's line. The trailing newline goes
  // because emit adds its own.
  std::string t = core::common::value::ToYamlText(v, /*flow=*/true);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

void emit(std::string& out, const Mapping& m, int indent) {
  for (const auto& [k, v] : m) {
    out.append(static_cast<size_t>(indent), ' ');
    out += k.IsString() ? text(k.AsString()) : scalar(k);
    // Only a mapping with entries opens a nested block. An empty one would leave a bare key, which
    // reads back as null, so it goes through scalar.
    if (const auto* inner = v.IfMapping(); inner && !inner->empty()) {
      out += ":\n";
      emit(out, *inner, indent + 4);
    } else {
      out += ": " + scalar(v) + "\n";
    }
  }
}

Value cmdMapping(const CmdConfig& c) {
  return Mapping{{"cron", c.Cron.String()},       {"proxy", c.Proxy.String()},     {"startup", c.Startup.String()},
                 {"autosys", c.Autosys.String()}, {"breaker", c.Breaker.String()}, {"protocol", c.Protocol.String()},
                 {"hotkey", c.Hotkey.String()}};
}

}  // namespace

Value ToMapping(const Config& c) {
  return Mapping{
      {"lang", c.Lang},
      {"cmd", cmdMapping(c.Cmd)},
      {"profile", c.Profile},
      {"mixin",
       Mapping{{"general", c.Mixin.General.String()}, {"tun", c.Mixin.Tun.String()}, {"dns", c.Mixin.Dns.String()}}},
  };
}

std::string Render(const Value& mapping, core::common::clock::WallTime now) {
  const std::time_t secs = core::common::clock::WallTime::clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The format gives 19 characters for a four-digit year, which fit with the terminator.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = core::Sprintf("# Vorla.Tiko\r\n# %s\r\n# %s\r\n\r\n", kVersion, stamp);
  if (const auto* m = mapping.IfMapping()) emit(out, *m, 0);
  return out;
}

}  // namespace tray::config
