/*
 * Checks both ways a text becomes a UUID: parsed when it already is one, hashed by name otherwise.
 */
#include "core/common/utils/uuid.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::common::utils {
namespace {

TEST(UUIDMap, UUIDTextsMapToThemselves) {
  // The plain, braced and undashed spellings must all parse to one value instead of being hashed
  // as names.
  for (std::string text : {"b831381d-6324-4d53-ad4f-8cda48b30811", "{b831381d-6324-4d53-ad4f-8cda48b30811}",
                           "b831381d63244d53ad4f8cda48b30811"}) {
    EXPECT_EQ(UUIDMap(text).String(), "b831381d-6324-4d53-ad4f-8cda48b30811") << text;
  }
}

TEST(UUIDMap, OtherTextsAreVersion5UnderTheNilNamespace) {
  // The cases include the empty text, non-ASCII UTF-8 bytes, and a UUID with one extra character,
  // which must be hashed whole and not read as the UUID it starts with.
  struct Case {
    std::string text, want;
  };
  // Reference values computed with an independent implementation of the standard construction.
  std::vector<Case> cases = {
      {"", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
      {"a", "35b65f33-a679-5e76-af3c-273ea349ede4"},
      {"my-password", "8a085a73-97ad-58a8-aa38-3191d9e383a7"},
      {"\xe6\xb5\x8b\xe8\xaf\x95", "d9ce0313-ec76-5a21-9f1c-438a341cd6cb"},
      {"b831381d-6324-4d53-ad4f-8cda48b30811x", "4ab45334-3fd8-5cd5-b476-53e5e039f105"},
  };
  for (const auto& c : cases) {
    auto u = UUIDMap(c.text);
    EXPECT_EQ(u.Version(), 5) << c.text;
    EXPECT_EQ(u.String(), c.want) << c.text;
    EXPECT_EQ(UUIDMap(c.text), u) << "the same UUID every time";
  }
}

}  // namespace
}  // namespace core::common::utils
