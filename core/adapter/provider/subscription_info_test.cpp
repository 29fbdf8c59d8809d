#include "core/adapter/provider/subscription_info.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace core::adapter::provider {
namespace {

TEST(SubscriptionInfo, ReadsTheHeaderForms) {
  struct Case {
    const char* header;
    std::optional<SubscriptionInfo> want;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=4", SubscriptionInfo{1, 2, 3, 4}},
      {"Upload=1; DOWNLOAD=2; Total=3; Expire=4", SubscriptionInfo{1, 2, 3, 4}},
      {"upload=1; download=2; total=3", SubscriptionInfo{1, 2, 3, 0}},
      {"expire=9; upload=10; download=20; total=30", SubscriptionInfo{10, 20, 30, 9}},
      {"upload=1;download=2;total=3;expire=4", std::nullopt},
      {"", std::nullopt},
      {"upload=; download=2; total=3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = NewSubscriptionInfo(c.header);
    ASSERT_TRUE(got) << c.header << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.header;
  }
}

TEST(SubscriptionInfo, NumberBeyondRangeIsAnError) {
  auto got = NewSubscriptionInfo("upload=1; download=12345678901234567890; total=3");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "strconv.ParseInt: parsing \"12345678901234567890\": value out of range");
  EXPECT_FALSE(NewSubscriptionInfo("upload=1; download=2; total=3; expire=99999999999999999999"));
}

TEST(SubscriptionInfo, JsonKeysInFieldOrder) {
  EXPECT_EQ(boost::json::serialize(SubscriptionInfo{1, 2, 3, 4}.MarshalJSON()),
            R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");
}

}  // namespace
}  // namespace core::adapter::provider
