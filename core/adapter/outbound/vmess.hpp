// The VMess outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/vmess_option.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

class Vmess;

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

}  // namespace core::adapter::outbound
