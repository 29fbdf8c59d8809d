// One formatter for the printf-style message texts of the system ("%s", "%d", "%v", "%w",
// "%q", "%x", widths and precisions), so that log lines and error texts read exactly as
// written. Any value with a String() member, any fmt-formattable value, errors, optionals
// and vectors of those can be passed.
//
//   Sprintf("[TCP] %s --> %s", src, dst);
//   Errorf("ss %s initialize error: %w", addr, err);   // keeps err's identity
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/common/errors/errors.hpp"

namespace core::common::format {

// One argument of Sprintf, captured by value in a closed set of shapes.
class Arg {
 public:
  enum class Kind { Bool, Int, Uint, Float, Str, Err, Nil, List };

  Arg(bool v) : kind_(Kind::Bool), i_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T v) : kind_(Kind::Int), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T v) : kind_(Kind::Uint), u_(v) {}
  Arg(char c) : kind_(Kind::Str), s_(1, c) {}
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::Float), f_(static_cast<double>(v)) {}
  Arg(const char* s) : kind_(s ? Kind::Str : Kind::Nil), s_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  Arg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  Arg(std::nullptr_t) : kind_(Kind::Nil) {}
  Arg(const errors::Error& e) : kind_(Kind::Err), s_(e.Message()), err_(e) {}
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg(nullptr)) {}
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  Arg(const T& v) : kind_(Kind::Str), s_(v.String()) {}
  template <class T>
  Arg(const std::vector<T>& v) : kind_(Kind::List) {
    for (const auto& x : v) list_.emplace_back(Arg(x).Plain());
  }
  template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view> &&
           !requires(const T& t) { t.String(); } && fmt::is_formattable<T>::value) Arg(const T& v)
      : kind_(Kind::Str), s_(fmt::format("{}", v)) {}

  Kind kind() const { return kind_; }
  // The value as %v prints it.
  std::string Plain() const;
  // Renders one verb with its parsed flags.
  void Render(std::string& out, char verb, std::string_view flags, int width, int precision) const;
  const std::optional<errors::Error>& error() const { return err_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::optional<errors::Error> err_;
  std::vector<std::string> list_;
};

std::string VSprintf(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VSprintf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return VSprintf(format, list);
  }
}

// An error from a printf-style text. Every "%w" argument stays reachable for ==.
errors::Error VErrorf(std::string_view format, std::span<const Arg> args);

template <class... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VErrorf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return VErrorf(format, list);
  }
}

// Go's quoting of a text (%q): double quotes, with \" \\ \n \t \r and \xNN escapes.
std::string Quote(std::string_view s);

}  // namespace core::common::format

namespace core {
using common::format::Errorf;
using common::format::Sprintf;
}  // namespace core
