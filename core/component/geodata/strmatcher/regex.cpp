/*
 * Wraps RE2 compilation so that callers get either an owned, usable expression or RE2's error
 * text, with RE2's own logging off.
 */
#include "core/component/geodata/strmatcher/regex.hpp"

namespace core::component::geodata::strmatcher {

Result<std::unique_ptr<re2::RE2>> CompileRegex(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Fail(re->error());
  return re;
}

}  // namespace core::component::geodata::strmatcher
