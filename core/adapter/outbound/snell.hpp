// The Snell outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/snell_option.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

class Snell;

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace core::adapter::outbound
