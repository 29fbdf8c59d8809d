// The Hysteria outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/hysteria_option.hpp"
#include "core/adapter/outbound/base.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

// Until its protocol is built the adapter has only the defaults of Base.
class Hysteria final : public Base {
 public:
  using Base::Base;
};

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace core::adapter::outbound
