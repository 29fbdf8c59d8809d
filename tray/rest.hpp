// The one request the tray sends to the REST controller: a group's selection.
#pragma once

#include <string>

#include "core/common/errors/errors.hpp"

namespace tray::tray {

// PUT http://HOST:PORT/proxies/GROUP with {"name": member} and the controller's bearer secret;
// the group is one percent-encoded path segment. Returns the reply's status code.
core::common::errors::Result<int> PutProxySelection(const std::string& host, const std::string& port,
                                                    const std::string& group, const std::string& member,
                                                    const std::string& secret);

}  // namespace tray::tray
