/*
 * Checks the stack's order with values of mixed types, its answer when empty, and the release of a
 * million nodes.
 */
#include "core/common/collections/stack.hpp"

#include <string>

#include <gtest/gtest.h>

namespace core::common::collections {
namespace {

TEST(Stack, LastInFirstOut) {
  auto s = NewStack();
  EXPECT_FALSE(s->Pop().has_value()) << "an empty stack gives an empty value";
  EXPECT_EQ(s->Len(), 0u);
  s->Push(1);
  s->Push(std::string("two"));
  s->Push('3');
  EXPECT_EQ(s->Len(), 3u);
  // any_cast throws on a type mismatch, so the casts check the stored types as well as the order.
  EXPECT_EQ(std::any_cast<char>(s->Pop()), '3');
  EXPECT_EQ(std::any_cast<std::string>(s->Pop()), "two");
  EXPECT_EQ(std::any_cast<int>(s->Pop()), 1);
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_FALSE(s->Pop().has_value());
  EXPECT_EQ(s->Len(), 0u);
}

TEST(Stack, DeepStackIsReleasedWithoutRecursion) {
  auto s = NewStack();
  for (int i = 0; i < 1'000'000; ++i) s->Push(i);
  EXPECT_EQ(s->Len(), 1'000'000u);
  s.reset();
}

}  // namespace
}  // namespace core::common::collections
