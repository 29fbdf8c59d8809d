// Any text as a UUID: a UUID text is read as itself, any other text becomes the name-based
// version-5 UUID under the nil namespace.
//
//   UUIDMap("b831381d-6324-4d53-ad4f-8cda48b30811")   // that UUID
//   UUIDMap("my-password")                            // the same version-5 UUID every time
#pragma once

#include <string_view>

#include "core/common/uuid/uuid.hpp"

namespace core::common::utils {

// Never fails: every text maps to a UUID.
uuid::UUID UUIDMap(std::string_view text);

}  // namespace core::common::utils
