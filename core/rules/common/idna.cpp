/*
 * Converts domain names by splitting them at dots and rewriting just the labels that need it.
 * ToASCII goes from UTF-8 to code points to Punycode, ToUnicode the other way, and both copy a
 * label unchanged when a step yields nothing. The encoder and decoder run the same state (n, delta
 * or i, bias) in step, so the thresholds and adapt() must stay identical for both.
 */
#include "core/rules/common/idna.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace core::rules::common {

namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;
constexpr std::string_view kPrefix = "xn--";

// Picks the next bias from the size of the last delta, so that typical deltas take few digits.
// After the loop delta is at most 35 * 26 / 2 = 455, which keeps the final product from
// overflowing. For a first delta of 745 and 6 points it gives 745 / 700 = 1, then 36 * 1 / 39 = 0.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<uint32_t> digitValue(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return std::nullopt;
}

// UTF-8 to code points; nothing for malformed text.
std::optional<std::vector<uint32_t>> decodeUTF8(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    // Keeps the lead byte's payload bits: for 0xc3 0xbc, 0xc3 & 0x1f is 3, and 3 << 6 | 0x3c gives
    // 252 (ü).
    uint32_t cp = len == 1 ? b : b & (0x7f >> len);
    for (int k = 1; k < len; k++) {
      auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3f);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void encodeUTF8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::optional<std::string> punyEncode(const std::vector<uint32_t>& input) {
  std::string out;
  for (uint32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    // Becomes the smallest code point not yet written; one exists because handled is below the
    // input size.
    uint32_t m = UINT32_MAX;
    for (uint32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Tested by division beforehand, because the product and sum on the next line could wrap.
    if ((m - n) > (UINT32_MAX - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (uint32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        // For "bücher" delta is 124 * 6 + 1 = 745: the digits are 1 + 744 % 35 = 10 (k), then 21
        // (v), then 0 (a), giving "bcher-kva".
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      handled++;
    }
    delta++;
    n++;
  }
  return out;
}

std::optional<std::vector<uint32_t>> punyDecode(std::string_view in) {
  std::vector<uint32_t> out;
  // The last hyphen ends the plain characters, since the digits contain none. With no hyphen, or
  // one at the start, b is 0 and digits are read from the first byte, where a hyphen fails.
  size_t b = in.rfind('-');
  if (b == std::string_view::npos) b = 0;
  for (size_t j = 0; j < b; j++) {
    if (static_cast<uint8_t>(in[j]) >= 0x80) return std::nullopt;
    out.push_back(static_cast<uint8_t>(in[j]));
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (size_t pos = b > 0 ? b + 1 : 0; pos < in.size();) {
    uint32_t oldi = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      auto d = digitValue(in[pos++]);
      if (!d || *d > (UINT32_MAX - i) / w) return std::nullopt;
      i += *d * w;
      uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (*d < t) break;
      if (w > UINT32_MAX / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto len = static_cast<uint32_t>(out.size() + 1);
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > UINT32_MAX - n) return std::nullopt;
    // i counts insertion places across code points: with 745 and 6 places, n rises by 124 to 252
    // and the position is 745 % 6 = 1.
    n += i / len;
    i %= len;
    if (n > 0x10ffff) return std::nullopt;
    out.insert(out.begin() + i, n);
    i++;
  }
  return out;
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

// Empty labels pass through convert as well, so repeated or trailing dots survive.
template <class F>
std::string eachLabel(std::string_view domain, F convert) {
  std::string out;
  out.reserve(domain.size());
  for (size_t start = 0;;) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    convert(label, out);
    if (dot == std::string_view::npos) return out;
    out += '.';
    start = dot + 1;
  }
}

}  // namespace

std::string ToASCII(std::string_view domain) {
  if (isASCII(domain)) return std::string(domain);
  return eachLabel(domain, [](std::string_view label, std::string& out) {
    if (isASCII(label)) {
      out += label;
      return;
    }
    auto cps = decodeUTF8(label);
    std::optional<std::string> enc = cps ? punyEncode(*cps) : std::nullopt;
    if (!enc) {
      out += label;
      return;
    }
    out += kPrefix;
    out += *enc;
  });
}

std::string ToUnicode(std::string_view domain) {
  if (domain.find(kPrefix) == std::string_view::npos) return std::string(domain);
  return eachLabel(domain, [](std::string_view label, std::string& out) {
    // A bare "xn--" has nothing to decode and is copied. The prefix test is case-sensitive, which
    // suits the lower-cased text from domainRule.
    if (label.size() <= kPrefix.size() || label.substr(0, kPrefix.size()) != kPrefix) {
      out += label;
      return;
    }
    auto cps = punyDecode(label.substr(kPrefix.size()));
    if (!cps) {
      out += label;
      return;
    }
    for (uint32_t cp : *cps) encodeUTF8(cp, out);
  });
}

}  // namespace core::rules::common
