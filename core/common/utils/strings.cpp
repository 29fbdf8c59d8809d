/*
 * Converts and compares letter case byte by byte for A-Z and a-z alone, whatever the locale, so
 * the bytes of UTF-8 multibyte characters pass through unchanged.
 */
#include "core/common/utils/strings.hpp"

#include <algorithm>

namespace core::common::utils {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The sizes must match first, because this form of std::equal reads a.size() characters from b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace core::common::utils
