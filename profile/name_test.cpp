/*
 * Checks the name rules with accepted and refused examples, then the path built from a name. The
 * directory need not exist, as only the text of the path is compared.
 */
#include "profile/name.hpp"

#include <gtest/gtest.h>

namespace tray::profile {
namespace {

TEST(ProfileName, OneCheckForEveryName) {
  for (std::string_view good : {"config", "work 2", "订阅", "a.b", "x..y", "🚀"}) {
    EXPECT_TRUE(CheckProfileName(good)) << good;
  }
  // The explicit length 3 keeps the zero byte in "a\0b"; without it the view would end at "a", a
  // valid name.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view(".hidden"),
        std::string_view("../x"), std::string_view("a/b"), std::string_view("a\\b"), std::string_view("c:x"),
        std::string_view("a\nb"), std::string_view("a\0b", 3), std::string_view("tab\there"),
        std::string_view("del\x7f")}) {
    EXPECT_FALSE(CheckProfileName(bad)) << bad;
  }
  // One byte over the limit of 200.
  EXPECT_FALSE(CheckProfileName(std::string(201, 'a')));
}

TEST(ProfileName, PathStaysInsideTheDirectory) {
  // The directory's trailing slash must not show up doubled in the result.
  auto p = ProfilePathIn("/srv/p/.core/.profile/", "work");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/srv/p/.core/.profile/work.yaml");
  EXPECT_FALSE(ProfilePathIn("/srv/p", "../etc/passwd"));
  auto e = ProfilePathIn("/srv/p", "..");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Message().find("invalid profile name"), std::string::npos);
}

}  // namespace
}  // namespace tray::profile
