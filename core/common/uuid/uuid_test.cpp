/*
 * Checks UUID parsing, generation and the nil value through the public functions alone. Parsed
 * texts are written back with String() and compared with one canonical form, rejected ones by
 * their exact error message, and generated ids by version, variant, uniqueness or order. Random
 * and time-based ids have no fixed expected value, so just the name-based ones are compared whole.
 */
#include "core/common/uuid/uuid.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/clock/clock.hpp"

namespace core::common::uuid {
namespace {

constexpr std::string_view kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UUID, AcceptedTextForms) {
  for (std::string text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b8109dad11d180b400c04fd430c8}",
                           "urn:uuid:6ba7b8109dad11d180b400c04fd430c8"}) {
    auto u = FromString(text);
    ASSERT_TRUE(u) << text << ": " << u.error().Message();
    EXPECT_EQ(u->String(), kCanonical) << text;
  }
}

TEST(UUID, RejectedTexts) {
  struct Case {
    std::string text, err;
  };
  // Length picks the path: the parenthesised text has 38 characters and fails the brace check, the
  // upper-case URN has 45 and fails the case-sensitive prefix check, and the braced URN has 47,
  // which no wrapper matches.
  std::vector<Case> cases = {
      {"", "uuid: incorrect UUID length 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "uuid: incorrect UUID length 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "uuid: invalid UUID format"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "uuid: invalid UUID format"},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "uuid: invalid UUID format"},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "uuid: invalid UUID format"},
      {"{urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "uuid: incorrect UUID length 47"},
      {"6ba7b810-9dad-11d1-80b4+00c04fd430c8", "uuid: invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto u = FromString(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Message(), c.err) << c.text;
  }
}

TEST(UUID, NewV5MatchesTheStandardConstruction) {
  // The DNS namespace example of the standard, and the nil namespace used for user ids.
  auto dns = FromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value();
  // The 5 opening the third group is the version; the 9 opening the fourth is binary 1001, whose
  // top bits 10 are the variant.
  EXPECT_EQ(NewV5(dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(NewV5(Nil, "").String(), "e129f27c-5103-5c5c-844b-cdf0a15e160d");
  EXPECT_EQ(NewV5(Nil, "a").Version(), 5);
}

TEST(UUID, NewV4IsRandomWithItsVersionAndVariant) {
  std::set<UUID> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = NewV4();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Version(), 4);
    EXPECT_EQ(u->bytes[8] & 0xc0, 0x80);
    seen.insert(*u);
  }
  // A hundred ids take 1600 bytes of the 4096-byte random block, so a block handing out the same
  // bytes twice would shrink the set.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, NewV6IsTimeOrdered) {
  // A clock that stands still: later UUIDs must still sort after earlier ones.
  clock::FakeClock fake;
  clock::ScopedClock use(fake);
  std::vector<UUID> ids;
  for (int i = 0; i < 50; ++i) {
    auto u = NewV6();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Version(), 6);
    EXPECT_EQ(u->bytes[8] & 0xc0, 0x80);
    ids.push_back(*u);
    // Time moves just after ids 0, 10, 20, 30 and 40; between those steps the order rests on NewV6
    // adding one tick to its last value.
    if (i % 10 == 0) fake.Advance(std::chrono::seconds(1));
  }
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << i;
}

TEST(UUID, NilAndText) {
  EXPECT_TRUE(Nil.IsNil());
  EXPECT_EQ(Nil.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(FromString(kCanonical)->IsNil());
}

}  // namespace
}  // namespace core::common::uuid
