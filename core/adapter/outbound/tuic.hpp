// The TUIC outbound adapter.
#pragma once

#include <memory>

#include "core/adapter/outbound/tuic_option.hpp"
#include "core/common/errors/errors.hpp"

namespace core::adapter::outbound {

class Tuic;

// Builds the adapter from its decoded option record.
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace core::adapter::outbound
