/*
 * Provides one matcher object for a single pattern of each type. New picks the class, and callers
 * then use it through the Matcher interface. The text matchers compare bytes exactly and fold no
 * case, so pattern and name must already agree in case. Each String result puts the type's prefix
 * before the pattern.
 */
#include <re2/re2.h>

#include "core/common/format/format.hpp"
#include "core/component/geodata/strmatcher/strmatcher.hpp"
#include "core/component/geodata/strmatcher/regex.hpp"

namespace core::component::geodata::strmatcher {

namespace {

class fullMatcher final : public Matcher {
 public:
  explicit fullMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view name) const override { return name == pattern_; }
  std::string String() const override { return "full:" + pattern_; }

 private:
  std::string pattern_;
};

class substrMatcher final : public Matcher {
 public:
  explicit substrMatcher(std::string_view p) : pattern_(p) {}
  // An empty pattern is found in every name.
  bool Match(std::string_view name) const override { return name.find(pattern_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + pattern_; }

 private:
  std::string pattern_;
};

class domainMatcher final : public Matcher {
 public:
  explicit domainMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view name) const override {
    if (!name.ends_with(pattern_)) return false;
    // An equal length is settled first, because the index below would wrap around.
    if (name.size() == pattern_.size()) return true;
    // The byte before the suffix must be a dot: for "example.com" the name "badexample.com" has
    // 'd' at index 14 - 11 - 1 = 2 and is refused.
    return name[name.size() - pattern_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + pattern_; }

 private:
  std::string pattern_;
};

class regexMatcher final : public Matcher {
 public:
  // RE2 objects cannot be copied, so the matcher takes over the compiled one.
  explicit regexMatcher(std::unique_ptr<re2::RE2> re) : pattern(std::move(re)) {}
  bool Match(std::string_view name) const override { return RegexFind(*pattern, name); }
  std::string String() const override { return "regexp:" + pattern->pattern(); }

 private:
  std::unique_ptr<re2::RE2> pattern;
};

}  // namespace

Result<MatcherPtr> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full:
      return std::make_unique<fullMatcher>(pattern);
    case Type::Substr:
      return std::make_unique<substrMatcher>(pattern);
    case Type::Domain:
      return std::make_unique<domainMatcher>(pattern);
    case Type::Regex: {
      auto re = CompileRegex(pattern);
      if (!re) return Fail(re.error());
      return std::make_unique<regexMatcher>(std::move(*re));
    }
  }
  // Reached only for a value outside the enumeration.
  return Fail("Unknown type");
}

}  // namespace core::component::geodata::strmatcher
