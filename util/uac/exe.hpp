// The running program's own path, for running it again.
#pragma once

#include <string>

#include "core/common/errors/errors.hpp"

namespace tray::util::uac {

core::Result<std::string> ExecutablePath();

}  // namespace tray::util::uac
