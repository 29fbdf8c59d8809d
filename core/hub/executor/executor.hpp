// Applying a parsed profile to the running core, and reading a profile from disk.
//
//   executor::ApplyConfig(**cfg, true);
//   auto cfg = executor::ParseWithPath(path);   // Result<std::unique_ptr<config::Config>>
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/config/config.hpp"

namespace core::hub::executor {

// The longest an application waits for one provider's first load (30 s); a provider still
// loading then is reported and finishes behind the application.
extern std::atomic<std::chrono::milliseconds> providerLoadLimit;

// Applies a parsed configuration to the running core, step by step in a fixed order, one
// application at a time. force also re-creates the port listeners and their settings.
void ApplyConfig(const config::Config& cfg, bool force);

// Ends what the applications started, for the end of the process: every listener and port
// forward closes, the DNS server stops, the tables are emptied (provider refresh loops end with
// their providers), every open connection is closed and the cache file is written out.
void Shutdown();

// The general section as the running core has it.
config::General GetGeneral();

// The file's bytes; the system's error when it is missing or unreadable, and
// "configuration file %s is empty" when it holds nothing.
Result<std::string> readConfig(const std::string& path);

// readConfig followed by config::Parse.
Result<std::unique_ptr<config::Config>> ParseWithPath(const std::string& path);

}  // namespace core::hub::executor
