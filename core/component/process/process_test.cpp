/*
 * Checks that the mode accepts its three words in any letter case, that rejected input leaves it
 * unchanged, and that an unknown network is refused.
 */
#include "core/component/process/process.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace core::component::process {
namespace {

TEST(FindProcessMode, Set) {
  FindProcessMode m;
  EXPECT_EQ(m.String(), "strict");
  ASSERT_TRUE(m.Set("ALWAYS"));
  EXPECT_TRUE(m.Always());
  EXPECT_EQ(m.String(), "always");
  auto st = m.Set("sometimes");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid find process mode");
  EXPECT_TRUE(m.Always());  // unchanged
  ASSERT_TRUE(m.Set("Off"));
  EXPECT_TRUE(m.Off());
  ASSERT_TRUE(m.Set("strict"));
  EXPECT_FALSE(m.Always());
  EXPECT_FALSE(m.Off());
}

TEST(FindProcessMode, Decoding) {
  FindProcessMode m;
  ASSERT_TRUE(m.UnmarshalYAML(YAML::Load("Always")));
  EXPECT_TRUE(m.Always());
  // A sequence is refused for its kind, before its content is looked at; the next line is a scalar
  // and fails on the word instead.
  EXPECT_FALSE(m.UnmarshalYAML(YAML::Load("[off]")));
  EXPECT_FALSE(m.UnmarshalYAML(YAML::Load("never")));
  ASSERT_TRUE(m.UnmarshalJSON(boost::json::parse(R"("off")")));
  EXPECT_TRUE(m.Off());
  auto st = m.UnmarshalJSON(boost::json::parse("1"));
  ASSERT_FALSE(st);
  // The message names the JSON kind found, int64 for the number 1.
  EXPECT_EQ(st.error().Message(), "cannot unmarshal int64 into a find process mode");
  EXPECT_TRUE(m.Off());
}

TEST(FindProcessName, InvalidNetwork) {
  EXPECT_EQ(FindProcessName("icmp", std::nullopt, 1).error(), ErrInvalidNetwork);
  // Network names must match exactly, so tcp4 does not count as tcp.
  EXPECT_EQ(FindProcessName("tcp4", std::nullopt, 1).error().Message(), "invalid network");
}

}  // namespace
}  // namespace core::component::process
