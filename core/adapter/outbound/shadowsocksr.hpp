// The ShadowsocksR outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/shadowsocksr_option.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

class ShadowSocksR;

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

}  // namespace core::adapter::outbound
