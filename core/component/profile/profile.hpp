// Profile switches of the core that the executor sets on every configuration apply.
#pragma once

#include <atomic>

namespace core::component::profile {

// Whether the member chosen in each selectable group is kept in the cache file (true at
// start; follows the profile's "store-selected").
extern std::atomic<bool> StoreSelected;

}  // namespace core::component::profile
