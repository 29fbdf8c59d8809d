/*
 * Words the age of a moment in the current language, converts values to JSON, and fills typed
 * fields from a URL query. For the filling, detail::fill has unmarshalValues split and decode the
 * query, takes each field's query keys from its tag or its name, and lets FieldRef::Set parse the
 * text and write it through a stored pointer. Errors travel back as results, and the first one
 * ends the fill. Nothing here holds state between calls.
 */
#include "util/util.hpp"

#include <charconv>
#include <limits>

#include "core/common/format/format.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"

namespace tray::util {

namespace clk = core::common::clock;
using core::common::value::Value;

// The limits are tested from the largest down and the first that fits decides, so their order
// matters: 50000 seconds miss the 86400 of a day but reach 43200 and read as half a day. The unset
// moment, and one a second or more ahead of the clock, give an empty text.
std::string getHumanTime(clk::WallTime moment) {
  if (moment == clk::WallTime{}) return {};
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(clk::WallNow() - moment).count();
  if (elapsed < 0) return {};
  const auto half = [] { return Value(i18n::Localize("half", "UTIL.DATETIME.HALF", nullptr, 0)); };
  const auto text = [](const char* id, const char* key, Value v, int count) {
    const i18n::TemplateData data{{key, std::move(v)}};
    return i18n::Localize("", id, &data, count);
  };
  if (elapsed >= 2592000) return text("UTIL.DATETIME.MONTHS", "Months", Value(elapsed / 2592000), elapsed / 2592000);
  // From 15 days on the answer is half a month, so the weeks below reach 2 at most: 14 days are
  // 1209600 / 604800 = 2.
  if (elapsed >= 1296000) return text("UTIL.DATETIME.MONTHS", "Months", half(), 1);
  if (elapsed >= 604800) return text("UTIL.DATETIME.WEEKS", "Weeks", Value(elapsed / 604800), elapsed / 604800);
  if (elapsed >= 86400) return text("UTIL.DATETIME.DAYS", "Days", Value(elapsed / 86400), elapsed / 86400);
  if (elapsed >= 43200) return text("UTIL.DATETIME.DAYS", "Days", half(), 1);
  if (elapsed >= 3600) return text("UTIL.DATETIME.HOURS", "Hours", Value(elapsed / 3600), elapsed / 3600);
  if (elapsed >= 1800) return text("UTIL.DATETIME.HOURS", "Hours", half(), 1);
  if (elapsed >= 60) return text("UTIL.DATETIME.MINUTES", "Minutes", Value(elapsed / 60), elapsed / 60);
  return i18n::Localize("", "UTIL.DATETIME.MOMENTS", nullptr, 0);
}

std::string GetHumanTimeI18n(clk::WallTime moment) {
  // The two texts are joined with nothing in between, so a blank between them has to come from the
  // texts themselves.
  return getHumanTime(moment) + i18n::Localize("", "UTIL.DATETIME.AGO", nullptr, 0);
}

boost::json::value ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.AsBool();
    case Value::Kind::Int:
      return v.AsInt();
    case Value::Kind::Uint:
      return v.AsUint();
    case Value::Kind::Float:
      return v.AsFloat();
    case Value::Kind::String:
      return boost::json::string(v.AsString());
    case Value::Kind::Sequence: {
      boost::json::array a;
      for (const auto& x : v.AsSequence()) a.push_back(ToJson(x));
      return a;
    }
    case Value::Kind::Mapping: {
      boost::json::object o;
      // JSON keys are strings, so a key of another kind is written as its text; when two keys have
      // the same text, the later one replaces the earlier.
      for (const auto& [k, x] : v.AsMapping()) o[k.IsString() ? k.AsString() : k.Text()] = ToJson(x);
      return o;
    }
  }
  return nullptr;
}

void detail::logUnmarshalError(const core::Error& e) {
  log::Errorln("[%s] JsonUnmarshal error: %v", "util.unmarshaler", e);
}

// kind and the type behind target must agree, because Set casts the untyped pointer by kind and
// bits. The field has to outlive the FieldRef, which keeps its address.
FieldRef::FieldRef(std::string_view name, std::string_view kind, std::string_view tags, void* target, int bits)
    : name_(name), kind_(kind), tags_(tags), target_(target), bits_(bits) {}
FieldRef::FieldRef(std::string_view name, std::string& f, std::string_view tags)
    : FieldRef(name, "string", tags, &f, 0) {}
FieldRef::FieldRef(std::string_view name, int64_t& f, std::string_view tags) : FieldRef(name, "int64", tags, &f, 64) {}
FieldRef::FieldRef(std::string_view name, int& f, std::string_view tags) : FieldRef(name, "int", tags, &f, 32) {}
FieldRef::FieldRef(std::string_view name, uint64_t& f, std::string_view tags)
    : FieldRef(name, "uint64", tags, &f, 64) {}
FieldRef::FieldRef(std::string_view name, uint16_t& f, std::string_view tags)
    : FieldRef(name, "uint16", tags, &f, 16) {}
FieldRef::FieldRef(std::string_view name, bool& f, std::string_view tags) : FieldRef(name, "bool", tags, &f, 0) {}
// As the target is null, kind must be a name that Set does not handle, so that Set ends in its
// error branch without a write.
FieldRef FieldRef::Unsupported(std::string_view name, std::string_view kind, std::string_view tags) {
  return FieldRef(name, kind, tags, nullptr, 0);
}

// Go's struct tag form: key:"value" pairs separated by blanks.
std::optional<std::string> FieldRef::Tag(std::string_view key) const {
  // Looking for "form" in json:"a" form:"b,omitempty", the first round reads the key json and cuts
  // the text after its closing quote; the second strips the blank and returns "b,omitempty".
  std::string_view rest = tags_;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t colon = rest.find(":\"");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view k = rest.substr(0, colon);
    const size_t end = rest.find('"', colon + 2);
    if (end == std::string_view::npos) return std::nullopt;
    if (k == key) return std::string(rest.substr(colon + 2, end - colon - 2));
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

namespace {

template <class Int>
core::Result<Int> parseInt(const std::string& text, const char* fn) {
  Int v{};
  const auto* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v, 10);
  if (ec == std::errc::result_out_of_range) {
    return core::Fail(core::Sprintf("strconv.%s: parsing %q: value out of range", fn, text));
  }
  // from_chars stops at the first character it cannot use, so "12x" is caught by p != end. It
  // takes no leading blank or plus sign, and no minus for an unsigned type.
  if (ec != std::errc() || p != end || text.empty()) {
    return core::Fail(core::Sprintf("strconv.%s: parsing %q: invalid syntax", fn, text));
  }
  return v;
}

}  // namespace

core::Status FieldRef::Set(const std::vector<std::string>& values) const {
  // values must not be empty, which fill checks before the call; the first value alone is parsed.
  const std::string& first = values.front();
  if (kind_ == "string") {
    *static_cast<std::string*>(target_) = first;
  } else if (kind_ == "int64" || kind_ == "int") {
    auto v = parseInt<int64_t>(first, "ParseInt");
    if (!v) return core::Fail(v.error());
    // "3000000000" fits the 64-bit parse but not a 32-bit int, so it is refused here; the cast
    // alone would turn it into -1294967296.
    if (bits_ == 32) {
      if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
        return core::Fail(core::Sprintf("strconv.ParseInt: parsing %q: value out of range", first));
      }
      *static_cast<int*>(target_) = static_cast<int>(*v);
    } else {
      *static_cast<int64_t*>(target_) = *v;
    }
  } else if (kind_ == "uint64" || kind_ == "uint16") {
    auto v = parseInt<uint64_t>(first, "ParseUint");
    if (!v) return core::Fail(v.error());
    if (bits_ == 16) {
      // 70000 parses as a 64-bit number but is above 65535; without this test the cast would cut
      // it to 4464.
      if (*v > 0xffff) return core::Fail(core::Sprintf("strconv.ParseUint: parsing %q: value out of range", first));
      *static_cast<uint16_t*>(target_) = static_cast<uint16_t>(*v);
    } else {
      *static_cast<uint64_t*>(target_) = *v;
    }
  } else if (kind_ == "bool") {
    // Letter case counts and blanks are not trimmed, so "True" is an error.
    if (first == "true" || first == "1") {
      *static_cast<bool*>(target_) = true;
    } else if (first == "false" || first == "0") {
      *static_cast<bool*>(target_) = false;
    } else {
      return core::Fail(core::Sprintf(
          "unmarshall by reflect failed, field \"%s\" kind \"bool\" must be [true, false], but it's \"%s\"", name_,
          values));
    }
  } else {
    return core::Fail(
        core::Sprintf("unmarshall by reflect failed, field \"%s\" kind \"%s\" is not support", name_, kind_));
  }
  return {};
}

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which queryUnescape uses as its
// check.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

core::Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // The length test comes first and keeps the two reads inside s: "%4" fails on it, while
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size() + 0 || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return core::Fail(core::Sprintf("invalid URL escape %q", bad));
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The casts matter where char is signed: std::isspace is undefined for the negative values that
// bytes from 0x80 up would have. The result is a view into s.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<std::map<std::string, std::vector<std::string>>> unmarshalValues(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    // Tested before decoding, so a bare semicolon fails the whole query while one written as %3B
    // passes into the key or value.
    if (pair.find(';') != std::string_view::npos)
      return core::Fail(std::string("invalid semicolon separator in query"));
    if (pair.empty()) continue;
    // The split at the first "=" also comes before decoding: "a=b=c" gives the value "b=c", an
    // escaped %3D does not split, and a pair without "=" gets an empty value.
    const size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key) return core::Fail(key.error());
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return core::Fail(value.error());
    values[*key].push_back(std::move(*value));
  }
  // A key written with blanks around it is taken in its trimmed form, with its first value.
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [k, v] : values) {
    const std::string trimmed(trimSpace(k));
    // Values under the exact key go in front of those from blank-padded spellings, whichever the
    // map yields first: "+url=a&url=b" visits " url" before "url" and still ends as b, a, so Set
    // reads b.
    if (trimmed == k) {
      auto& dst = out[k];
      dst.insert(dst.begin(), v.begin(), v.end());
    } else {
      out[trimmed].push_back(v.front());
    }
  }
  return out;
}

core::Status detail::fill(std::string_view query, std::string_view tagName, const std::vector<FieldRef>& fields) {
  // The whole query is decoded before a field is touched, so a malformed one changes nothing.
  auto values = unmarshalValues(query);
  if (!values) return core::Fail(values.error());
  for (const auto& f : fields) {
    std::vector<std::string> keys;
    bool omitEmpty = false;
    if (!tagName.empty()) {
      const std::string tag = f.Tag(tagName).value_or("");
      for (size_t start = 0;;) {
        const size_t comma = tag.find(',', start);
        keys.push_back(tag.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // omitempty is an option, not a query key, so it is taken off before the lookup:
      // "url,omitempty" leaves the single key "url".
      if (keys.size() > 1 && keys.back() == "omitempty") {
        keys.pop_back();
        omitEmpty = true;
      }
    } else {
      keys.emplace_back(f.Name());
    }
    const std::vector<std::string>* use = nullptr;
    for (const auto& key : keys) {
      const auto it = values->find(key);
      use = it == values->end() ? nullptr : &it->second;
      if (use) {
        log::Debugln("[%s] %s %s(%s)=%s [%t]", "util.unmarshaler", f.Kind(), f.Name(), key, *use, omitEmpty);
      }
    }
    // A field that gets no value from the query keeps what it held.
    if (!use || use->empty()) continue;
    // Fields set before the failing one keep their new values, so an error can leave the target
    // partly filled.
    if (auto st = f.Set(*use); !st) return st;
  }
  return {};
}

}  // namespace tray::util
