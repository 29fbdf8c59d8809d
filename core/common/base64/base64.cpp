/*
 * Encodes bytes as Base64 text and decodes such text, with alphabet and padding chosen by the
 * Encoding passed in. Decoding looks each character up in a reverse table built at compile time,
 * gathers six bits per symbol into groups of up to four, and stops at the first fault. The public
 * decoder then returns either all the bytes or only the error, dropping whatever was decoded
 * before the fault.
 */
#include "core/common/base64/base64.hpp"

#include <array>

#include "core/common/format/format.hpp"

namespace core::common::base64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its index in the alphabet, 0 to 63, or to -1 when it is not a symbol. The cast to
// unsigned char keeps bytes from 0x80 up from becoming negative indexes.
constexpr std::array<int8_t, 256> reverse(std::string_view alphabet) {
  std::array<int8_t, 256> r{};
  for (auto& x : r) x = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kStdReverse = reverse(kStd);
constexpr auto kURLReverse = reverse(kURL);

Error illegalAt(size_t pos) { return Errorf("illegal base64 data at input byte %d", pos); }

// What a decode produced: the bytes of every complete group before the first fault, and
// the fault, if any.
struct Partial {
  std::string data;
  std::optional<Error> err;
};

Partial decodePartial(std::string_view text, Encoding enc) {
  const auto& rev = enc.urlAlphabet ? kURLReverse : kStdReverse;
  Partial result;
  std::string& out = result.data;
  // Three bytes per full group and three more for a short last one: 7 symbols reserve 6 bytes and
  // yield 5.
  out.reserve(text.size() / 4 * 3 + 3);

  size_t pos = 0;
  auto skipBreaks = [&] {
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
  };
  // One group of up to four symbols per round; a fault drops the group it is in.
  while (true) {
    uint32_t acc = 0;
    int symbols = 0;
    size_t groupStart = pos;
    bool padding = false;
    while (symbols < 4) {
      skipBreaks();
      if (pos == text.size()) break;
      const char c = text[pos];
      // Without padding in the form, "=" falls through to the table, where it is -1, and is
      // reported as illegal.
      if (c == '=' && enc.padded) {
        padding = true;
        break;
      }
      const int8_t v = rev[static_cast<unsigned char>(c)];
      if (v < 0) {
        result.err = illegalAt(pos);
        return result;
      }
      acc = acc << 6 | static_cast<uint32_t>(v);
      ++symbols;
      ++pos;
    }
    if (symbols == 0 && !padding) return result;  // clean end
    if (symbols == 4) {
      // Four symbols fill 24 bits, and each cast keeps the low eight. "YWJj" has the indexes 24,
      // 22, 9 and 35, so acc is 0x616263, or "abc".
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      continue;
    }
    // A short group: one symbol is never enough; a padded form needs its "=" signs.
    if (symbols < 2) {
      // With no symbols the fault is the "=" at pos itself; a lone symbol holds six bits, less
      // than a byte, and is reported at the start of its group.
      result.err = illegalAt(symbols == 0 ? pos : groupStart);
      return result;
    }
    if (enc.padded) {
      if (!padding) {
        result.err = illegalAt(groupStart);
        return result;
      }
      // Two symbols need two "=" signs, three need one.
      const int needed = 4 - symbols;
      for (int k = 0; k < needed; ++k) {
        skipBreaks();
        if (pos == text.size() || text[pos] != '=') {
          result.err = illegalAt(pos == text.size() ? groupStart : pos);
          return result;
        }
        ++pos;
      }
      skipBreaks();
      if (pos != text.size()) {
        result.err = illegalAt(pos);
        return result;
      }
    }
    // Moves the bits to where a full group would have them: "YWI" becomes 0x616200, whose upper
    // two bytes are "ab".
    acc <<= 6 * (4 - symbols);
    out.push_back(static_cast<char>(acc >> 16));
    if (symbols == 3) out.push_back(static_cast<char>(acc >> 8));
    return result;
  }
}

}  // namespace

std::string Encode(std::string_view data, Encoding enc) {
  const std::string_view alphabet = enc.urlAlphabet ? kURL : kStd;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char avoids sign extension, which would spill a byte such as 0xfb into
  // the bits of its neighbours.
  auto byteAt = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One byte left over gives two symbols, two give three. The bytes 0xfb 0xff make 0xfbff00,
    // indexes 62, 63 and 60, hence "+/8" in the standard alphabet.
    uint32_t v = byteAt(i) << 16 | (rest == 2 ? byteAt(i + 1) << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (enc.padded) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

Result<std::string> Decode(std::string_view text, Encoding enc) {
  auto p = decodePartial(text, enc);
  if (p.err) return Fail(*p.err);
  return std::move(p.data);
}

}  // namespace core::common::base64
