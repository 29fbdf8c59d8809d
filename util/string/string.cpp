/*
 * Two independent helpers that build a new string and leave their input alone.
 */
#include "util/string/string.hpp"

#include <cctype>

namespace tray::util::string {

std::string toCamelCase(std::string_view text, bool upper) {
  std::string out(text);
  if (!out.empty()) {
    // std::toupper and std::tolower are undefined for negative values, which a plain char above
    // 127 may have.
    const auto c = static_cast<unsigned char>(out[0]);
    out[0] = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

std::string UnescapeArgQuote(std::string_view value) {
  // The pair check at the end needs two characters and would leave a lone quote standing.
  if (value.empty() || value == "\"") return {};
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += value[i];
    }
  }
  // Checked after unescaping, so \"a\" first becomes "a" and then a.
  if (out.size() >= 2 && out.front() == '"' && out.back() == '"') return out.substr(1, out.size() - 2);
  return out;
}

}  // namespace tray::util::string
