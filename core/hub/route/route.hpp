// The core's REST controller: an HTTP/1.1 and WebSocket server (optionally also over TLS)
// through which dashboards and the tray read and change the running core.
//
//   route::SetExternalUIPath(Path.Resolve(cfg.ExternalUI));       // before Start
//   task::Spawn(route::Start("127.0.0.1:9090", "", secret, "", "", false));
//
// Start runs at most once per process; the secret, the debug area and the dashboard directory
// are those of the first call.
#pragma once

#include <functional>
#include <string>

#include "core/common/task/runtime.hpp"

namespace core::hub::route {

using common::task::Task;

// Serves the controller at addr (and at tlsAddr over TLS when that is not empty) until the
// plain listener fails. A second call returns at once.
Task<void> Start(std::string addr, std::string tlsAddr, std::string secret, std::string certificate,
                 std::string privateKey, bool debug);

// The directory served under "/ui"; read once, when Start builds its router.
void SetExternalUIPath(std::string path);

// Called, in a task of its own, after every selection change made through the controller.
using SelectorChangedFunc = std::function<void(std::string group, std::string selected)>;
void SetSelectorChangedHook(SelectorChangedFunc hook);

// The address Start was given ("" before the first call).
std::string ServerAddr();

}  // namespace core::hub::route
