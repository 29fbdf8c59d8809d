/*
 * Builds small authenticators and checks, through the public interface alone, what they make of an
 * empty list, a repeated name and near-miss credentials.
 */
#include "core/component/auth/auth.hpp"

#include <gtest/gtest.h>

namespace core::component::auth {
namespace {

TEST(Authenticator, EmptyListGivesNone) { EXPECT_EQ(NewAuthenticator({}), nullptr); }

TEST(Authenticator, LaterCredentialReplacesEarlier) {
  // The third entry overwrites the password of "a" but adds no second name, so Users() keeps
  // first-seen order.
  auto a = NewAuthenticator({{"a", "1"}, {"b", "x"}, {"a", "2"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(a->Verify("a", "2"));
  EXPECT_FALSE(a->Verify("a", "1"));
  EXPECT_TRUE(a->Verify("b", "x"));
}

TEST(Authenticator, VerifyIsExact) {
  auto a = NewAuthenticator({{"User", "Pass"}, {"nopass", ""}});
  ASSERT_TRUE(a);
  struct Case {
    std::string_view user, pass;
    bool ok;
  };
  // The last case passes an explicit length of 5 so that the trailing NUL counts as part of the
  // password.
  const Case cases[] = {
      {"User", "Pass", true},
      {"user", "Pass", false},
      {"User", "pass", false},
      {"User", "Pass ", false},
      {"User", "Pas", false},
      {"User", "", false},
      {"nopass", "", true},
      {"nopass", "x", false},
      {"nobody", "", false},
      {"", "", false},
      {"User", std::string_view("Pass\0", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << ":" << c.pass;
}

}  // namespace
}  // namespace core::component::auth
