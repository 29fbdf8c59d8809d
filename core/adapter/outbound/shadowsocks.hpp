// The Shadowsocks outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/shadowsocks_option.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

class ShadowSocks;

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace core::adapter::outbound
