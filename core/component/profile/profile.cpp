/*
 * Defines the switch once, so all its users share one value.
 */
#include "core/component/profile/profile.hpp"

namespace core::component::profile {

std::atomic<bool> StoreSelected{true};

}  // namespace core::component::profile
