// Small integer enumerations with a display text, and for some of them a text form in JSON and
// YAML. A Spec names the values and the texts; Enumeration<Spec> is the value type.
//
//   struct ColorSpec {
//     enum Value : int { Red, Green };
//     static std::string_view Text(int v);
//     friend std::string_view EnumText(Value v) { return Text(v); }   // Sprintf("%s", Color::Red)
//   };
//   using Color = Enumeration<ColorSpec>;   // Color::Red, Color(7).String(), switch (c) {...}
//
// A Spec may also opt in to
//   static constexpr bool kJSON = true;      MarshalJSON (the display text as a JSON string)
//   static std::optional<Value> Lookup(std::string_view);   reading a text, with
//   static constexpr std::string_view kInvalid = "...";     the failure text, and
//   static constexpr bool kYAMLDecodeErrors = true/false;   whether a YAML value that is not
//                                                           a text fails with the YAML reader's
//                                                           own error (else it reads as "").
// JSON values that are not texts always read as "" (and then fail the lookup).
#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <yaml-cpp/node/node.h>

#include "core/common/errors/errors.hpp"

namespace core::common::utils {

// A name table built at compile time and only read afterwards.
template <class T, size_t N>
struct NameTable {
  std::array<std::pair<std::string_view, T>, N> entries;

  // Exact look-up, letter case included.
  constexpr std::optional<T> Lookup(std::string_view name) const {
    for (const auto& [k, v] : entries) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  constexpr auto begin() const { return entries.begin(); }
  constexpr auto end() const { return entries.end(); }
  constexpr size_t size() const { return N; }
};

template <class Spec>
concept JSONEnumSpec = requires {
  requires Spec::kJSON;
};

template <class Spec>
concept ReadableEnumSpec = requires(std::string_view s) {
  { Spec::Lookup(s) } -> std::same_as<std::optional<typename Spec::Value>>;
  { Spec::kInvalid } -> std::convertible_to<std::string_view>;
  { Spec::kYAMLDecodeErrors } -> std::convertible_to<bool>;
};

// The text of a JSON value, or "" when it is not a JSON string.
std::string JSONText(const boost::json::value& v);
// The text of a YAML node: a scalar's text, "" for null or an absent node, and the YAML
// reader's own conversion error for a sequence or a mapping.
Result<std::string> YAMLText(const YAML::Node& n);
// A YAML scalar node holding the text.
YAML::Node YAMLString(std::string_view s);

template <class Spec>
class Enumeration : public Spec {
 public:
  using Value = typename Spec::Value;

  constexpr Enumeration() = default;
  constexpr Enumeration(Value v) : v_(v) {}
  constexpr explicit Enumeration(int v) : v_(static_cast<Value>(v)) {}

  // Comparisons and switch statements work on the value.
  constexpr operator Value() const { return v_; }
  constexpr int Int() const { return static_cast<int>(v_); }

  // The display text, or the enumeration's fallback.
  std::string String() const { return std::string(Spec::Text(Int())); }

  boost::json::value MarshalJSON() const requires JSONEnumSpec<Spec> {
    return boost::json::value(boost::json::string(Spec::Text(Int())));
  }

  YAML::Node MarshalYAML() const requires ReadableEnumSpec<Spec> { return YAMLString(Spec::Text(Int())); }

  // Looks a text up; unchanged on failure.
  Status UnmarshalText(std::string_view text) requires ReadableEnumSpec<Spec> {
    auto v = Spec::Lookup(text);
    if (!v) return Fail(::core::Error(std::string(Spec::kInvalid)));
    v_ = *v;
    return {};
  }

  Status UnmarshalJSON(const boost::json::value& v) requires ReadableEnumSpec<Spec> {
    return UnmarshalText(JSONText(v));
  }

  Status UnmarshalYAML(const YAML::Node& n) requires ReadableEnumSpec<Spec> {
    auto text = YAMLText(n);
    if (!text) {
      if (Spec::kYAMLDecodeErrors) return Fail(text.error());
      text = std::string();
    }
    return UnmarshalText(*text);
  }

  // boost::json::value_from(e) writes MarshalJSON.
  friend void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                         const Enumeration& e) requires JSONEnumSpec<Spec> {
    jv = e.MarshalJSON();
  }

 private:
  Value v_{};
};

// The display text of a table of texts indexed from `first`, or the fallback.
template <size_t N>
constexpr std::string_view TextOf(const std::array<std::string_view, N>& texts, int v, std::string_view fallback,
                                  int first = 0) {
  if (v < first || v - first >= static_cast<int>(N)) return fallback;
  return texts[static_cast<size_t>(v - first)];
}

// The bare enumerators of a Spec (found through its EnumText) print their text too, as the
// Enumeration values do through String().
template <class E>
concept SpecEnumerator = std::is_enum_v<E> && requires(E e) {
  { EnumText(e) } -> std::convertible_to<std::string_view>;
};

}  // namespace core::common::utils

template <core::common::utils::SpecEnumerator E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(EnumText(e), ctx);
  }
};
