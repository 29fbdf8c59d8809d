/*
 * Parses command-line arguments against one table whose rows point at the members of Flags they
 * fill, so the parser needs no code for a particular flag. The usage text is printed from the same
 * table and follows its order. ParseFlags walks the arguments once, and help or the first error
 * ends it early with Exit set.
 */
#include "common/flags.hpp"

#include <array>

#include "core/common/format/format.hpp"

namespace tray::common {

namespace {

using core::common::format::Sprintf;

// isSwitch decides which member pointer is followed: on for a switch, text otherwise, so that one
// must be set. def is only shown in the usage text; the effective default is the initialiser in
// Flags, and the two have to agree.
struct flagDef {
  std::string_view name;
  bool isSwitch;
  std::string_view usage;
  std::string_view def;
  std::string Flags::*text = nullptr;
  bool Flags::*on = nullptr;
};

// The row count is part of the type, here and in the definition below, and must grow with a new
// row.
const std::array<flagDef, 11>& table() {
  static const std::array<flagDef, 11> t = {{
      {"log-level", false, "set log level", "info", &Flags::LogLevel, nullptr},
      {"call", false, "", "", &Flags::Call, nullptr},
      {"disabled-core", true, "running without vorla core", "", nullptr, &Flags::DisabledCore},
      {"disabled-dashboard", true, "running without dashboard", "", nullptr, &Flags::DisabledDashboard},
      {"d", false, "set configuration directory", "", &Flags::D, nullptr},
      {"f", false, "specify configuration file", "", &Flags::F, nullptr},
      {"ext-ui", false, "override external ui directory", "", &Flags::ExtUI, nullptr},
      {"ext-ctl", false, "override external controller address", "", &Flags::ExtCtl, nullptr},
      {"secret", false, "override secret for RESTful API", "", &Flags::Secret, nullptr},
      {"v", true, "show current version of vorla", "", nullptr, &Flags::V},
      {"t", true, "test configuration and exit", "", nullptr, &Flags::T},
  }};
  return t;
}

// Accepts just these spellings; "yes" or "tRUE" gives nothing.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string FlagsUsage(std::string_view program) {
  std::string out = Sprintf("Usage of %s:\n", program);
  for (const auto& f : table()) {
    out += "  -" + std::string(f.name);
    if (!f.isSwitch) out += " string";
    out += "\n    \t" + std::string(f.usage);
    if (!f.def.empty()) out += Sprintf(" (default %q)", f.def);
    out += "\n";
  }
  return out;
}

FlagsOutcome ParseFlags(const std::vector<std::string>& args, std::string_view program) {
  FlagsOutcome r;
  // Flags read before the error stay in Values, so a caller must look at Exit first.
  auto fail = [&](const std::string& why) {
    r.Exit = 2;
    r.Output = why + "\n" + FlagsUsage(program);
    return r;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" stops the reading too and stays in Args.
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is no flag
    if (a == "--") {
      // Steps over the "--" so that it does not appear in Args.
      ++i;
      break;
    }
    // Removes one or two dashes; "---x" leaves "-x", which the next line refuses.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(Sprintf("bad flag syntax: %s", a));
    std::optional<std::string_view> value;
    // Splits at the first "=": "-d=a=b" gives "a=b", and "-d=" gives an empty value, not a missing
    // one.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (body == "h" || body == "help") {
      r.Exit = 0;
      r.Output = FlagsUsage(program);
      return r;
    }
    const flagDef* def = nullptr;
    for (const auto& f : table()) {
      if (f.name == body) def = &f;
    }
    if (def == nullptr) return fail(Sprintf("flag provided but not defined: -%s", body));
    if (def->isSwitch) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail(Sprintf("invalid boolean value %q for -%s: parse error", std::string(*value), body));
        on = *b;
      }
      r.Values.*(def->on) = on;
      // A switch does not take the next argument: "-v false" sets V and then stops at "false".
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(Sprintf("flag needs an argument: -%s", body));
      // The next argument is taken whatever it looks like: "-d -v" sets D to "-v".
      value = args[++i];
    }
    r.Values.*(def->text) = std::string(*value);
  }
  // i stands at the first unread argument, or at the end, which leaves Args empty.
  r.Values.Args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::optional<bool> LogLevelIsDebug(std::string_view level) {
  if (level == "debug") return true;
  if (level == "info" || level == "warn" || level == "error" || level == "fatal") return false;
  return std::nullopt;
}

}  // namespace tray::common
