// The users every inbound port checks, installed by the executor from the profile's
// `authentication` list; none while the list is empty.
//
//   listener::SetAuthenticator(auth::NewAuthenticator(users));
//   if (auto a = listener::Authenticator(); a && !a->Verify(u, p)) refuse();
#pragma once

#include "core/component/auth/auth.hpp"

namespace core::listener {

component::auth::AuthenticatorPtr Authenticator();
void SetAuthenticator(component::auth::AuthenticatorPtr a);

}  // namespace core::listener
