/*
 * Converts between number texts and values without depending on the locale for digits. Both
 * integer parsers share one reader that yields an unsigned 64-bit magnitude and an overflow flag;
 * each then applies its own width limit, and the signed one puts the sign back. Floats go through
 * the standard character conversions, with special names and signs handled around them. Errors
 * quote the whole original text, sign and prefix included.
 */
#include "core/common/value/number.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/common/format/format.hpp"

namespace core::common::value {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's single d >= base test also rejects signs, spaces
  // and punctuation.
  return 99;
}

struct Magnitude {
  uint64_t value = 0;
  bool overflow = false;
};

// Reads the digits after the sign: base prefix, digits, single underscores between digits.
Result<Magnitude> readMagnitude(std::string_view whole, std::string_view s) {
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X, 0O and 0B match too.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8;  // a bare leading zero; the zero itself is read as a digit
  }
  // Catches an empty text, a lone sign and a bare prefix such as "0x".
  if (s.empty()) return Fail(ErrSyntax(whole));
  Magnitude m;
  bool lastWasDigit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // An underscore needs a digit before it and something after it: "1_000" passes, while "_1",
      // "1__0", "1_" and "0x_1" fail. "0_7" passes because the leading zero was left in place as a
      // digit.
      if (!lastWasDigit || i + 1 == s.size()) return Fail(ErrSyntax(whole));
      lastWasDigit = false;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return Fail(ErrSyntax(whole));
    lastWasDigit = true;
    // Tests for value * base + d exceeding 64 bits without computing it, since that would wrap. In
    // base 10 with value 1844674407370955161, a next digit 5 fits exactly, while 6 lowers the
    // bound to 1844674407370955160 and overflows. Scanning goes on afterwards, so a later bad
    // character still reports a syntax error rather than a range error.
    if (m.value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      m.overflow = true;
    } else {
      m.value = m.value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (!lastWasDigit) return Fail(ErrSyntax(whole));
  return m;
}

// Removes a leading "+" or "-"; true for "-".
bool takeSign(std::string_view& s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  const bool negative = s[0] == '-';
  s.remove_prefix(1);
  return negative;
}

}  // namespace

Error ErrSyntax(std::string_view text) { return Errorf("parsing %q: invalid syntax", text); }
Error ErrRange(std::string_view text) { return Errorf("parsing %q: value out of range", text); }

Result<int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view s = text;
  const bool negative = takeSign(s);
  auto m = readMagnitude(text, s);
  if (!m) return Fail(m.error());
  // Needs bits from 1 to 64. For 16 bits the limit is 32768: -32768 is accepted, +32768 is not.
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min| of the width
  if (m->overflow || (negative ? m->value > limit : m->value >= limit)) return Fail(ErrRange(text));
  // The minimum is built by an arithmetic shift, because negating a cast of 2^63 would go wrong at
  // 64 bits; for 16 bits, INT64_MIN >> 48 is -32768.
  if (negative)
    return m->value == limit ? std::numeric_limits<int64_t>::min() >> (64 - bits) : -static_cast<int64_t>(m->value);
  return static_cast<int64_t>(m->value);
}

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  auto m = readMagnitude(text, text);
  if (!m) return Fail(m.error());
  // Shifting a 64-bit one by 64 is undefined, so the full width has its own case.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (m->overflow || m->value > max) return Fail(ErrRange(text));
  return m->value;
}

Result<double> ParseFloat(std::string_view text, int bits) {
  std::string_view s = text;
  const bool negative = takeSign(s);
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  double v = 0;
  if (lower == "inf" || lower == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // One sign is already gone. from_chars accepts a minus itself, so without this test "--1"
    // would parse as 1.
    if (s.empty() || s[0] == '+' || s[0] == '-') return Fail(ErrSyntax(text));
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Checked before the range error, so "1e999x" counts as bad syntax and "1e999" as out of
    // range.
    if (end != s.data() + s.size()) return Fail(ErrSyntax(text));
    if (ec == std::errc::result_out_of_range) return Fail(ErrRange(text));
    if (ec != std::errc()) return Fail(ErrSyntax(text));
  }
  if (negative) v = -v;
  if (bits == 32 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return Fail(ErrRange(text));
  // Rounding through float gives the caller the value a 32-bit field would hold.
  return bits == 32 ? static_cast<double>(static_cast<float>(v)) : v;
}

std::string FormatFloatE(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  for (auto& c : s)
    if (c == 'e') c = 'E';
  return s;
}

std::string FormatFloatYaml(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Whole numbers such as 443 print without a point and would read back as integers; "1e+20"
  // already has its exponent.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace core::common::value
