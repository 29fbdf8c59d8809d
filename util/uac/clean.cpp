#include "util/uac/clean.hpp"

namespace tray::util::uac {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// \" becomes ", and one pair of enclosing double quotes is removed.
std::string unescapeArgQuote(std::string_view v) {
  if (v.empty() || v == "\"") return {};
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '"') continue;
    out.push_back(v[i]);
  }
  if (out.size() >= 2 && out.front() == '"' && out.back() == '"') return out.substr(1, out.size() - 2);
  return out;
}

}  // namespace

std::string CleanValue(std::string_view value) { return unescapeArgQuote(trimSpace(value)); }

}  // namespace tray::util::uac
