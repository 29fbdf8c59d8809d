// The user names and passwords that the local proxy servers accept.
//
//   auto auth = NewAuthenticator({{"alice", "s3cret"}});   // nullptr for an empty list
//   if (auth && !auth->Verify(user, pass)) reject();
//
// An authenticator never changes once built, so any number of tasks may use it at once; a new
// configuration builds a new one and replaces the installed one as a whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core::component::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The distinct user names; callers only read the list.
  virtual const std::vector<std::string>& Users() const = 0;
  // True exactly when the user is known and the password equals its stored one byte for byte
  // (both case-sensitive). The password comparison takes the same time whatever it is.
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// No authenticator (nullptr) for an empty list: the servers then ask for no credentials. A later
// credential with the same user name replaces the earlier password.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

}  // namespace core::component::auth
