// The VLESS outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/vless_option.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

class Vless;

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace core::adapter::outbound
