/*
 * Keeps one process-wide authenticator in an atomic slot, so a replacement is seen by the next
 * Authenticator call; it starts null.
 */
#include "core/listener/auth.hpp"

#include <atomic>

namespace core::listener {

namespace {
std::atomic<component::auth::AuthenticatorPtr>& slot() {
  // Built on first use, whatever the order of static initialisation elsewhere.
  static std::atomic<component::auth::AuthenticatorPtr> a;
  return a;
}
}  // namespace

component::auth::AuthenticatorPtr Authenticator() { return slot().load(); }
void SetAuthenticator(component::auth::AuthenticatorPtr a) { slot().store(std::move(a)); }

}  // namespace core::listener
