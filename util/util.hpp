// Helpers of the tray shared with its user interface: the elapsed-time text of the menu,
// conversions through JSON, and filling a record from a URL query.
//
//   util::GetHumanTimeI18n(lastTest);                  // "3 minutes ago", "half a day ago"
//   util::ConvertForceByJson(group, rawMapping);       // a record from the core's mapping
//   util::UnmarshalByValuesWithTag("name=a&url=b", "query", &record);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/common/clock/clock.hpp"
#include "core/common/errors/errors.hpp"
#include "core/common/value/value.hpp"

namespace tray::util {

// The localised time from moment to now followed by the localised "UTIL.DATETIME.AGO"; a
// zero or future moment gives the "ago" text alone.
std::string GetHumanTimeI18n(core::common::clock::WallTime moment);
// The localised elapsed time alone (months of 30 days, weeks, days, half a day, hours, half an
// hour, minutes, moments); empty for the zero moment and for a moment in the future.
std::string getHumanTime(core::common::clock::WallTime moment);

// A document value as JSON (mappings keep their order; keys of other kinds become their text).
boost::json::value ToJson(const core::common::value::Value& v);

// Encodes source as JSON and decodes that into target; the decoding's error, if any.
template <class T, class S>
core::Status ConvertForceByJson(T& target, const S& source) {
  boost::json::value jv;
  if constexpr (std::is_same_v<S, core::common::value::Value>) {
    jv = ToJson(source);
  } else {
    jv = boost::json::value_from(source);
  }
  auto r = boost::json::try_value_to<T>(jv);
  if (!r) return core::Fail(core::common::errors::FromErrorCode(r.error()));
  target = std::move(*r);
  return {};
}

namespace detail {
void logUnmarshalError(const core::Error& e);
}  // namespace detail

// Decodes JSON into target; a failure is logged ("[util.unmarshaler] JsonUnmarshal error: ...").
template <class T>
void JsonUnmarshal(std::string_view bytes, T& target) {
  boost::system::error_code ec;
  const boost::json::value jv = boost::json::parse(bytes, ec);
  if (ec) return detail::logUnmarshalError(core::common::errors::FromErrorCode(ec));
  auto r = boost::json::try_value_to<T>(jv);
  if (!r) return detail::logUnmarshalError(core::common::errors::FromErrorCode(r.error()));
  target = std::move(*r);
}

// One field of a record that UnmarshalByValuesWithTag fills: its name, its tags in the form
// `query:"name,omitempty" json:"name"`, and where it lives. Texts, whole numbers and truth
// values are filled; the other kinds are named so that a value for them is refused.
class FieldRef {
 public:
  FieldRef(std::string_view name, std::string& f, std::string_view tags = {});
  FieldRef(std::string_view name, int64_t& f, std::string_view tags = {});
  FieldRef(std::string_view name, int& f, std::string_view tags = {});
  FieldRef(std::string_view name, uint64_t& f, std::string_view tags = {});
  FieldRef(std::string_view name, uint16_t& f, std::string_view tags = {});
  FieldRef(std::string_view name, bool& f, std::string_view tags = {});
  // A field of a kind that is not filled ("slice", "array", "struct", "interface", ...).
  static FieldRef Unsupported(std::string_view name, std::string_view kind, std::string_view tags = {});

  std::string_view Name() const { return name_; }
  std::string_view Kind() const { return kind_; }
  // The value of one tag, or nothing.
  std::optional<std::string> Tag(std::string_view key) const;
  // Stores the first of values; the error of a value the field cannot take.
  core::Status Set(const std::vector<std::string>& values) const;

 private:
  FieldRef(std::string_view name, std::string_view kind, std::string_view tags, void* target, int bits);
  std::string_view name_;
  std::string_view kind_;
  std::string_view tags_;
  void* target_ = nullptr;
  int bits_ = 0;
};

// A record that can be filled from a query names its fields in order.
template <class T>
concept QueryRecord = requires(T& t) {
  { t.Fields() } -> std::convertible_to<std::vector<FieldRef>>;
};

// The pairs of a URL query by key ("a=1&b=x+y&a=2": a -> [1, 2], b -> ["x y"]); keys with
// blanks around them are moved to their trimmed form with their first value. A malformed
// percent escape or a ";" fails.
core::Result<std::map<std::string, std::vector<std::string>>> unmarshalValues(std::string_view query);

namespace detail {
core::Status fill(std::string_view query, std::string_view tagName, const std::vector<FieldRef>& fields);
}  // namespace detail

// Fills the record's fields from the query, each by the keys of its tag tagName (the field's
// own name without a tag name); fields whose values are absent or empty stay as they are.
template <QueryRecord T>
core::Status UnmarshalByValuesWithTag(std::string_view query, std::string_view tagName, T* target) {
  if (!target) return core::Fail(std::string("unmarshall by reflect failed, because the interface ptr is nil"));
  return detail::fill(query, tagName, target->Fields());
}

}  // namespace tray::util
