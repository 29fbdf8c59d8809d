// The logger handed to the networking toolkit: each call joins its operands into one text in
// the default print form (operands side by side, a space between two operands when neither
// is a text) and logs it at the matching level. Context variants ignore their context.
//
//   toolkitLogger{}.Info("a", 1, 2);      // logs "a1 2" at info
//
// The joined text is logged as it is: a "%" in it is not read as a formatting verb.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "core/common/format/format.hpp"
#include "core/log/log.hpp"

namespace core::log {

namespace detail {

template <class T>
inline constexpr bool isText = std::convertible_to<const T&, std::string_view> || std::same_as<T, char>;

template <class... A>
std::string sprint(const A&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&]<class T>(const T& v) {
    constexpr bool text = isText<T>;
    if (!first && !prevText && !text) out += ' ';
    out += common::format::Arg(v).Plain();
    prevText = text;
    first = false;
  };
  (one(args), ...);
  return out;
}

}  // namespace detail

struct toolkitLogger {
  template <class... A>
  void Trace(const A&... args) const {
    Debugln("%s", detail::sprint(args...));
  }
  template <class... A>
  void Debug(const A&... args) const {
    Debugln("%s", detail::sprint(args...));
  }
  template <class... A>
  void Info(const A&... args) const {
    Infoln("%s", detail::sprint(args...));
  }
  template <class... A>
  void Warn(const A&... args) const {
    Warnln("%s", detail::sprint(args...));
  }
  template <class... A>
  void Error(const A&... args) const {
    Errorln("%s", detail::sprint(args...));
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... args) const {
    fatal(detail::sprint(args...));
  }
  template <class... A>
  [[noreturn]] void Panic(const A&... args) const {
    fatal(detail::sprint(args...));
  }

  template <class Ctx, class... A>
  void TraceContext(const Ctx&, const A&... args) const {
    Trace(args...);
  }
  template <class Ctx, class... A>
  void DebugContext(const Ctx&, const A&... args) const {
    Debug(args...);
  }
  template <class Ctx, class... A>
  void InfoContext(const Ctx&, const A&... args) const {
    Info(args...);
  }
  template <class Ctx, class... A>
  void WarnContext(const Ctx&, const A&... args) const {
    Warn(args...);
  }
  template <class Ctx, class... A>
  void ErrorContext(const Ctx&, const A&... args) const {
    Error(args...);
  }
  template <class Ctx, class... A>
  [[noreturn]] void FatalContext(const Ctx&, const A&... args) const {
    Fatal(args...);
  }
  template <class Ctx, class... A>
  [[noreturn]] void PanicContext(const Ctx&, const A&... args) const {
    Panic(args...);
  }
};

}  // namespace core::log
