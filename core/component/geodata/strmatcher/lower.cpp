/*
 * Lower-cases names so that they can be compared byte for byte. ToLower handles any input and
 * allocates its result; AsciiLowerInto is the variant that writes into the caller's buffer and
 * declines what it cannot handle.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/component/geodata/strmatcher/strmatcher.hpp"

namespace core::component::geodata::strmatcher {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool IsValidUtf8(std::string_view s) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::string ToLower(std::string_view s) {
  // Text that is not valid UTF-8 gets only the ASCII fold, so its other bytes are kept as they
  // are.
  if (IsAscii(s) || !IsValidUtf8(s)) {
    std::string out(s);
    for (char& c : out) c = AsciiLower(c);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's language settings.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// On success out points into buf, so buf must outlive it. On false out is unchanged, but buf may
// already be partly overwritten.
bool AsciiLowerInto(std::string_view s, std::span<char> buf, std::string_view& out) {
  if (s.size() > buf.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    buf[i] = AsciiLower(s[i]);
  }
  out = std::string_view(buf.data(), s.size());
  return true;
}

}  // namespace core::component::geodata::strmatcher
