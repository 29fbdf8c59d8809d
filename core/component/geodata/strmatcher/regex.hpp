// The linear-time regular-expression engine behind regex entries, in one place.
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "core/common/errors/errors.hpp"

namespace core::component::geodata::strmatcher {

// Compiles with the engine's standard (Perl-like) syntax; a pattern that does not compile
// returns the compiler's message.
Result<std::unique_ptr<re2::RE2>> CompileRegex(std::string_view pattern);

// Whether the expression matches somewhere in the text (not anchored).
inline bool RegexFind(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace core::component::geodata::strmatcher
