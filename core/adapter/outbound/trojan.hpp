// The Trojan outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/trojan_option.hpp"
#include "core/adapter/outbound/base.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

// Until its protocol is built the adapter has only the defaults of Base.
class Trojan final : public Base {
 public:
  using Base::Base;
};

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace core::adapter::outbound
