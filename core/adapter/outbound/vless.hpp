// The VLESS outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/vless_option.hpp"
#include "core/adapter/outbound/base.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

// Until its protocol is built the adapter has only the defaults of Base.
class Vless final : public Base {
 public:
  using Base::Base;
};

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace core::adapter::outbound
