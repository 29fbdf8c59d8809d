// Backtracking regular expressions with look-around (PCRE2, UTF-8), for the name filters of
// proxy groups and providers. A match is a search: the expression may be found anywhere.
//
//   auto re = regexp::Compile("(?i)hk|(?<!no-)sg");   // Result<Regexp>
//   if (re->MatchString("🇸🇬 SG 01")) keep();
//
// A compiled expression is immutable and shared by its copies; any number of threads may
// match with it at once. Each match is bounded (match and depth limits), so a pathological
// expression fails to match instead of running away with a thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::common::regexp {

class Regexp {
 public:
  // True when the expression is found somewhere in s. Invalid UTF-8 in s is tolerated.
  bool MatchString(std::string_view s) const;
  // The expression as written.
  const std::string& String() const;

 private:
  struct Impl;
  explicit Regexp(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Result<Regexp> Compile(std::string_view pattern);
  std::shared_ptr<const Impl> impl_;
};

// Fails with the engine's message and the offset of the fault ("missing closing parenthesis
// at offset 3"). The empty expression matches every text.
Result<Regexp> Compile(std::string_view pattern);

}  // namespace core::common::regexp
