/*
 * Runs Compile and MatchString through plain searches, look-around, a malformed pattern, runaway
 * backtracking and broken UTF-8.
 */
#include "core/common/regexp/regexp.hpp"

#include <gtest/gtest.h>

namespace core::common::regexp {
namespace {

TEST(Regexp, SearchesAnywhereWithLookAround) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "anything", true},
      {"", "", true},
      {"HK", "🇭🇰 HK 01", true},
      {"^HK", "🇭🇰 HK 01", false},
      {"(?i)hk", "Hong Kong HK", true},
      {"(?<!no-)sg", "no-sg", false},
      {"(?<!no-)sg", "yes-sg", true},
      {"^(?!.*expired).*$", "node expired", false},
      {"^(?!.*expired).*$", "node fine", true},
      {"港", "香港 01", true},
  };
  for (const auto& c : cases) {
    auto re = Compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error().Message();
    EXPECT_EQ(re->MatchString(c.text), c.match) << c.pattern << " on " << c.text;
    EXPECT_EQ(re->String(), c.pattern);
  }
}

TEST(Regexp, BadExpressionNamesTheFault) {
  auto re = Compile("(abc");
  ASSERT_FALSE(re);
  EXPECT_NE(re.error().Message().find("offset"), std::string::npos) << re.error().Message();
}

TEST(Regexp, RunawayMatchGivesUpInsteadOfHanging) {
  auto re = Compile("^(a+)+$");
  ASSERT_TRUE(re);
  // The nested repeats can split forty a's in 2^39 ways, and the final b defeats each of them. The
  // match limit of 1,000,000 stops the search early with an error code, which MatchString turns
  // into false.
  std::string text(40, 'a');
  text += 'b';
  EXPECT_FALSE(re->MatchString(text));
}

TEST(Regexp, InvalidUtf8TextIsTolerated) {
  auto re = Compile("ok");
  ASSERT_TRUE(re);
  // The bytes ff and fe occur in no valid UTF-8; the search moves past them and still finds the
  // text behind.
  EXPECT_TRUE(re->MatchString("\xff\xfe ok"));
}

}  // namespace
}  // namespace core::common::regexp
