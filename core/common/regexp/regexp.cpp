/*
 * Compiles a pattern once with PCRE2 and searches texts with it. Compile fills an Impl with the
 * pattern, the compiled code and the match limits, then hands it over as const for copies of the
 * Regexp to share. MatchString only reads that Impl and keeps its working state in match data of
 * its own, which lets threads match at once.
 */
#include "core/common/regexp/regexp.hpp"

// Must come before the include: it makes the unsuffixed pcre2 names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/common/format/format.hpp"

namespace core::common::regexp {

namespace {
// Generous for names of a few hundred bytes, small enough that a catastrophic pattern gives
// up within milliseconds.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
}  // namespace

struct Regexp::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  // Either pointer is still null when Compile gave up halfway.
  ~Impl() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }
};

Result<Regexp> Compile(std::string_view pattern) {
  auto impl = std::make_shared<Regexp::Impl>();
  impl->pattern = std::string(pattern);
  int code = 0;
  PCRE2_SIZE offset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (!impl->code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    std::string text =
        n > 0 ? std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)) : "bad expression";
    return Fail(Sprintf("%s at offset %d", text, static_cast<uint64_t>(offset)));
  }
  impl->mctx = pcre2_match_context_create(nullptr);
  if (!impl->mctx) return Fail(Error("out of memory"));
  pcre2_set_match_limit(impl->mctx, kMatchLimit);
  pcre2_set_depth_limit(impl->mctx, kDepthLimit);
  return Regexp(std::move(impl));
}

bool Regexp::MatchString(std::string_view s) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  if (!md) return false;
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, impl_->mctx);
  pcre2_match_data_free(md);
  // A negative code means no match or an error, such as a limit reached; callers get false for
  // both.
  return rc >= 0;
}

const std::string& Regexp::String() const { return impl_->pattern; }

}  // namespace core::common::regexp
