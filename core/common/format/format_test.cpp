/*
 * Compares Sprintf results with the expected texts in one table, covering verbs, padding, argument
 * kinds and missing arguments.
 */
#include "core/common/format/format.hpp"

#include <gtest/gtest.h>

namespace core::common::format {
namespace {

// Has nothing but String(), so it can become an Arg only through the constructor that requires
// that member.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, RendersTheVerbsOfTheMessageTexts) {
  // The row "%02d:%5s|%-4s|" covers zero fill, right alignment and left alignment together.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("[TCP] %s --> %s", "a:1", std::string("b:2")), "[TCP] a:1 --> b:2"},
      {Sprintf("%d items, %v", 3, true), "3 items, true"},
      {Sprintf("%s(%s, uid=%d)", "127.0.0.1:5000", "app.exe", 1000u), "127.0.0.1:5000(app.exe, uid=1000)"},
      {Sprintf("invalid value for log-level is %q", "loud"), "invalid value for log-level is \"loud\""},
      {Sprintf("%02d:%5s|%-4s|", 7, "ab", "x"), "07:   ab|x   |"},
      {Sprintf("%x %X %.2f", 255, 255, 1.5), "ff FF 1.50"},
      {Sprintf("%v and %s", Named{}, Error("boom")), "named and boom"},
      {Sprintf("100%% %s", nullptr), "100% <nil>"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("[%*d]", 4, 7), "[   7]"},
      // A width beyond int's range is ignored rather than thrown out of the caller.
      {Sprintf("[%*d]", int64_t{1} << 40, 7), "[7]"},
  };
  // EXPECT lets the remaining rows run after one mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace core::common::format
