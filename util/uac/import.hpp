// The profile import of an install link: asks, downloads, checks and writes the profile.
#pragma once

#include <string>

#include "core/common/errors/errors.hpp"
#include "util/uac/link.hpp"
#include "util/uac/uac.hpp"

namespace tray::util::uac {

struct Installed {
  bool Declined = false;  // the user kept the existing profile
  bool Reported = false;  // the error has been shown already
  std::optional<core::Error> Error;
};

// Writes ProfileDir/<Name>.yaml from the download of Url, the line "# Vorla.Tiko : <Url>" first.
// The name passes the profile-name check first, so nothing is written outside ProfileDir.
Installed installConfig(const VorlaProtocol& p);

// The "--protocol" action: the link after "=".
Outcome protocolAction(const Arg& arg, std::span<const std::string> args);

}  // namespace tray::util::uac
