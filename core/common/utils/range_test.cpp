/*
 * Checks that a range orders its ends and that the three containment tests differ only at those
 * ends. The cases concentrate on the boundaries: just outside, on each end, a single value and the
 * full width of the type.
 */
#include "core/common/utils/range.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace core::common::utils {
namespace {

TEST(Range, EndsAreOrdered) {
  auto r = NewRange<uint16_t>(9, 3);
  EXPECT_EQ(r.Start(), 3);
  EXPECT_EQ(r.End(), 9);
  EXPECT_EQ(r, NewRange<uint16_t>(3, 9));
}

TEST(Range, ContainmentTests) {
  struct Case {
    uint32_t x;
    bool contains, left, right;
  };
  auto r = NewRange<uint32_t>(3, 9);
  for (const auto& c : {Case{2, false, false, false}, Case{3, true, true, false}, Case{5, true, true, true},
                        Case{9, true, false, true}, Case{10, false, false, false}}) {
    EXPECT_EQ(r.Contains(c.x), c.contains) << c.x;
    EXPECT_EQ(r.LeftContains(c.x), c.left) << c.x;
    EXPECT_EQ(r.RightContains(c.x), c.right) << c.x;
  }
}

TEST(Range, OneValue) {
  auto r = NewRange<uint16_t>(5, 5);
  EXPECT_TRUE(r.Contains(5));
  // The counter is wider than the tested type: a uint16_t would wrap from 65535 to 0 and the loop
  // would not end.
  for (uint32_t x = 0; x <= 65535; ++x) {
    ASSERT_FALSE(r.LeftContains(static_cast<uint16_t>(x))) << x;
    ASSERT_FALSE(r.RightContains(static_cast<uint16_t>(x))) << x;
  }
}

TEST(Range, FullWidth) {
  auto r = NewRange<uint16_t>(0, 65535);
  EXPECT_TRUE(r.Contains(0));
  EXPECT_TRUE(r.Contains(65535));
  EXPECT_FALSE(r.LeftContains(65535));
  EXPECT_FALSE(r.RightContains(0));
}

}  // namespace
}  // namespace core::common::utils
