/*
 * Does the parts of option decoding that need no template: splitting tags, finding keys,
 * converting scalars and wording errors. The templates choose a Decode function by field type,
 * hand it the key path, the bit width and the type name, and narrow the 64-bit result afterwards.
 * A source kind that is not accepted breaks out of the switch to one shared "unconvertible" error,
 * and weak typing widens the set of accepted kinds. The scalar decoders write `out` only on
 * success, so a failed field keeps its preset.
 */
#include "core/common/structure/structure.hpp"

#include <cmath>
#include <limits>

#include "core/common/base64/base64.hpp"
#include "core/common/format/format.hpp"
#include "core/common/value/number.hpp"

namespace core::common::structure {
namespace {

// Works bytewise on UTF-8, since the byte for "_" does not occur inside a multi-byte sequence.
class UnderscoreRewriter final : public TextRewriter {
 public:
  std::string Rewrite(std::string_view key) const override {
    std::string out(key);
    for (auto& ch : out)
      if (ch == '_') ch = '-';
    return out;
  }
};

// The option stores the rewriter as a plain pointer without owning it, so it must be null or
// outlive each decoder built from the option.
DecoderOption weakOption(std::string tag, const TextRewriter* rewriter) {
  return DecoderOption{std::move(tag), true, rewriter};
}

// Reads one UTF-8 code point; a malformed byte reads as itself, one byte long.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  // Needs i < s.size(); both callers' loop conditions see to that.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length; continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up give
  // 0.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  // The size check also keeps the loop below from reading past the end when a sequence is cut
  // short.
  if (len <= 1 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return len == 1 ? b0 : 0xDC00 + b0;  // a lone byte never equals a real code point
  }
  // Keeps the payload bits of the lead byte. For C3 A9, len is 2 and the mask 0x1F, so cp starts
  // at 3; the next byte adds 0x29, giving 3 << 6 | 0x29 = 0xE9.
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      // Steps over the lead byte alone, so the byte that broke the sequence is read afresh as a
      // possible start.
      ++i;
      return 0xDC00 + b0;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Simple case folding as far as keys need it: field keys are ASCII, and the only other code
// points that fold onto ASCII letters are KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s).
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  return c;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Separate positions, because equal letters can differ in length: KELVIN SIGN takes three bytes,
  // the "k" it matches takes one.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(nextCodePoint(a, i)) != fold(nextCodePoint(b, j))) return false;
  }
  // Both texts must be used up, otherwise a mere prefix would match.
  return i == a.size() && j == b.size();
}

using value::Value;

// For a source kind the field does not accept; a value of an accepted kind that is malformed or
// too large goes through cannotParse instead.
Error unconvertible(const std::string& path, std::string_view type, const Value& v) {
  return Errorf("'%s' expected type '%s', got unconvertible type '%s'", path, type, value::KindName(v.kind()));
}

Error cannotParse(const std::string& path, const Error& why) {
  return Errorf("cannot parse '%s' as int: %s", path, why.Message());
}

// A number that does not fit the field fails like a text that does not fit.
Error outOfRange(const std::string& path, const Value& v) { return cannotParse(path, value::ErrRange(v.Text())); }

bool fitsSigned(int64_t x, int bits) {
  // Returns before the shift, because for 64 bits the computation of `max` would overflow.
  if (bits >= 64) return true;
  // For 8 bits max is 127, and the lower bound -max - 1 is -128.
  const int64_t max = (int64_t{1} << (bits - 1)) - 1;
  return x >= -max - 1 && x <= max;
}

// The width test comes first because shifting a 64-bit one by 64 is undefined. For 16 bits the
// limit is 65535.
bool fitsUnsigned(uint64_t x, int bits) { return bits >= 64 || x <= (uint64_t{1} << bits) - 1; }

}  // namespace

const TextRewriter& UnderscoreToHyphen() {
  // Built on first use and kept until the program ends, which lets options hold its bare address.
  static const UnderscoreRewriter rewriter;
  return rewriter;
}

DecoderOption ProxyOption() { return weakOption("proxy", &UnderscoreToHyphen()); }
DecoderOption InboundOption() { return weakOption("inbound", &UnderscoreToHyphen()); }
DecoderOption ObfsOption() { return weakOption("obfs", nullptr); }
DecoderOption GroupOption() { return weakOption("group", nullptr); }
DecoderOption ProviderOption() { return weakOption("provider", nullptr); }

namespace detail {

bool Tag::squash() const {
  std::string_view rest = options;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Compares whole items, so "omitempty,squash" matches at the second item. With no comma left,
    // substr takes the entire rest, and the last item is tested before the break.
    if (rest.substr(0, comma) == "squash") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// "port,omitempty" gives key "port" and options "omitempty". Both are views into `tag`, whose text
// must outlive the result.
Tag ParseTag(std::string_view tag) {
  const auto comma = tag.find(',');
  if (comma == std::string_view::npos) return {tag, {}};
  return {tag.substr(0, comma), tag.substr(comma + 1)};
}

Found Lookup(const Context& c, const value::Mapping& m, std::string_view key) {
  // An exact key wins even if a key differing only in case stands earlier in the document.
  if (const Value* v = m.Find(key)) return {v, std::string(key)};
  const TextRewriter* rw = c.rewriter();
  std::string want = rw ? rw->Rewrite(key) : std::string(key);
  for (const auto& [k, v] : m) {
    const std::string* s = k.IfString();
    // Keys that are not strings take no part in the second pass.
    if (!s) continue;
    // The source key is rewritten too: for the tag "routing-mark", "Routing_Mark" becomes
    // "Routing-Mark" and then matches without regard to case. Messages get the tag's form, not the
    // document's spelling. The pointer refers to the mapping's entry, so the mapping must outlive
    // the result.
    if (rw ? equalFold(rw->Rewrite(*s), want) : equalFold(*s, want)) return {&v, std::move(want)};
  }
  return {nullptr, std::move(want)};
}

// Integers convert only under weak typing, with any nonzero number true. Text and floats are
// refused in both modes.
Status DecodeBool(const Context& c, const std::string& path, const Value& v, bool& out) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      out = v.AsBool();
      return {};
    case Value::Kind::Int:
      if (!c.weak()) break;
      out = v.AsInt() != 0;
      return {};
    case Value::Kind::Uint:
      if (!c.weak()) break;
      out = v.AsUint() != 0;
      return {};
    default:
      break;
  }
  return Fail(unconvertible(path, "bool", v));
}

Status DecodeSigned(const Context& c, const std::string& path, const Value& v, int bits, const std::string& type,
                    int64_t& out) {
  switch (v.kind()) {
    case Value::Kind::Int:
      // Int needs no weak typing, but the width still counts: 200 fails for an 8-bit field.
      if (!fitsSigned(v.AsInt(), bits)) return Fail(outOfRange(path, v));
      out = v.AsInt();
      return {};
    case Value::Kind::Uint:
      if (!c.weak()) break;
      return Fail(outOfRange(path, v));  // above the signed 64-bit range by construction
    case Value::Kind::Float: {
      if (!c.weak()) break;
      // The fraction is dropped towards zero before the range test, so 127.9 fits 8 bits as 127.
      // The tests below must precede the cast, which is undefined for NaN, infinity and values
      // beyond 64 bits.
      const double t = std::trunc(v.AsFloat());
      // 2^63 is the first double outside the signed range.
      if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0 ||
          !fitsSigned(static_cast<int64_t>(t), bits)) {
        return Fail(outOfRange(path, v));
      }
      out = static_cast<int64_t>(t);
      return {};
    }
    case Value::Kind::String: {
      if (!c.weak()) break;
      auto r = value::ParseInt(v.AsString(), bits);
      if (!r) return Fail(cannotParse(path, r.error()));
      out = *r;
      return {};
    }
    default:
      break;
  }
  return Fail(unconvertible(path, type, v));
}

Status DecodeUnsigned(const Context& c, const std::string& path, const Value& v, int bits, const std::string& type,
                      uint64_t& out) {
  switch (v.kind()) {
    case Value::Kind::Int:
      if (!c.weak()) break;
      // The sign is tested before the cast, which would turn -1 into 2^64 - 1 and let it pass for
      // a 64-bit field.
      if (v.AsInt() < 0 || !fitsUnsigned(static_cast<uint64_t>(v.AsInt()), bits)) return Fail(outOfRange(path, v));
      out = static_cast<uint64_t>(v.AsInt());
      return {};
    case Value::Kind::Uint:
      if (!fitsUnsigned(v.AsUint(), bits)) return Fail(outOfRange(path, v));
      out = v.AsUint();
      return {};
    case Value::Kind::Float: {
      if (!c.weak()) break;
      const double t = std::trunc(v.AsFloat());
      // The upper bound is 2^64. Truncation has already turned -0.5 into negative zero, which is
      // not below 0, so it decodes as 0.
      if (!std::isfinite(t) || t < 0 || t >= 18446744073709551616.0 || !fitsUnsigned(static_cast<uint64_t>(t), bits)) {
        return Fail(outOfRange(path, v));
      }
      out = static_cast<uint64_t>(t);
      return {};
    }
    case Value::Kind::String: {
      if (!c.weak()) break;
      auto r = value::ParseUint(v.AsString(), bits);
      if (!r) return Fail(cannotParse(path, r.error()));
      out = *r;
      return {};
    }
    default:
      break;
  }
  return Fail(unconvertible(path, type, v));
}

Status DecodeFloat(const Context& c, const std::string& path, const Value& v, int bits, const std::string& type,
                   double& out) {
  double x = 0;
  switch (v.kind()) {
    case Value::Kind::Int:
      if (!c.weak()) return Fail(unconvertible(path, type, v));
      x = static_cast<double>(v.AsInt());
      break;
    case Value::Kind::Uint:
      x = static_cast<double>(v.AsUint());
      break;
    case Value::Kind::Float:
      x = v.AsFloat();
      break;
    case Value::Kind::String: {
      if (!c.weak()) return Fail(unconvertible(path, type, v));
      auto r = value::ParseFloat(v.AsString(), bits);
      if (!r) return Fail(cannotParse(path, r.error()));
      // Returns past the 32-bit step below, as the parser was already given the width.
      out = *r;
      return {};
    }
    default:
      return Fail(unconvertible(path, type, v));
  }
  if (bits == 32) {
    // A finite number such as 1e39 is refused for a 32-bit field, while infinity and NaN pass
    // through. The check precedes the narrowing, which is undefined for finite values outside
    // float's range.
    if (std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max()) return Fail(outOfRange(path, v));
    x = static_cast<double>(static_cast<float>(x));
  }
  out = x;
  return {};
}

// Numbers become text under weak typing; a bool is refused in either mode.
Status DecodeString(const Context& c, const std::string& path, const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::String:
      out = v.AsString();
      return {};
    case Value::Kind::Int:
      if (!c.weak()) break;
      out = std::to_string(v.AsInt());
      return {};
    case Value::Kind::Uint:
      if (!c.weak()) break;
      out = std::to_string(v.AsUint());
      return {};
    case Value::Kind::Float:
      if (!c.weak()) break;
      out = value::FormatFloatE(v.AsFloat(), 64);
      return {};
    default:
      break;
  }
  return Fail(unconvertible(path, "string", v));
}

Status DecodeBase64(const std::string& path, const std::string& text, std::vector<uint8_t>& out) {
  auto bytes = base64::Decode(text, base64::StdEncoding);
  if (!bytes) return Fail(Errorf("try decode '%s' by base64 error: %w", path, bytes.error()));
  // Reached only after the whole text has decoded, so bad base64 leaves the preset bytes alone.
  out.assign(bytes->begin(), bytes->end());
  return {};
}

Status DecodeAnyMap(const std::string& path, const Value& v, value::Mapping& out) {
  const value::Mapping* m = v.IfMapping();
  if (!m) return Fail(NotAMap(path, v));
  std::vector<Error> errs;
  for (const auto& [k, e] : *m) {
    if (e.IsNull()) {
      // A null entry is noted and the walk goes on, so one error names all the null keys. The
      // other entries are still written to `out`, even though the call then fails.
      errs.push_back(FiledInvalid(KeyPath(path, k)));
      continue;
    }
    out.Set(k, e);
  }
  if (!errs.empty()) return Fail(JoinMessages(errs));
  return {};
}

Error NotASlice(const std::string& path) { return Errorf("'%s' is not a slice", path); }
Error NotAMap(const std::string& path, const Value& v) {
  return Errorf("'%s' expected a map, got '%s'", path,
                v.IsNull() ? std::string_view("invalid") : value::KindName(v.kind()));
}
Error CanNotBeNull(const std::string& path) { return Errorf("'%s' can not be null", path); }
Error FiledInvalid(const std::string& path) { return Errorf("filed %s invalid", path); }
Error KeyMissing(const std::string& key) { return Errorf("key '%s' missing", key); }
Error UnsupportedSquash(std::string_view field, const std::string& type) {
  return Errorf("%s: unsupported type for squash: %s", field, type);
}

Error JoinMessages(const std::vector<Error>& errs) {
  // Only message texts are carried over; the joined error does not keep the errors it was made
  // from.
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += ',';
    text += e.Message();
  }
  return Error(std::move(text));
}

std::string FieldPath(const std::string& parent, const std::string& key) {
  // Top-level keys have no parent and stand alone, without a leading dot.
  return parent.empty() ? key : parent + "." + key;
}
std::string IndexPath(const std::string& parent, size_t i) { return Sprintf("%s[%d]", parent, i); }
// Uses the key's text form, so keys that are not strings can be named too.
std::string KeyPath(const std::string& parent, const Value& key) { return Sprintf("%s[%s]", parent, key.Text()); }

}  // namespace detail
}  // namespace core::common::structure
