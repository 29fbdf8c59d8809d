// The Hysteria outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/hysteria_option.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

class Hysteria;

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace core::adapter::outbound
