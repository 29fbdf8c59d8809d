// The Trojan outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/trojan_option.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

class Trojan;

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace core::adapter::outbound
