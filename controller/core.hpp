// The core driver: the one road by which the tray starts the in-process core with a profile
// and applies a profile again. The profile is read as a generic mapping, the overlays that
// are switched on replace its top-level keys (DNS, then TUN, then general), and the result
// goes through the core's parser to its executor.
//
//   ApplyConfig("config", false);   // full: controller address, REST controller, port re-bind
//   ApplyConfig("config", true);    // refresh: the configuration only
//
// Calls block until the executor has applied the configuration; never call them on an io
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/value/value.hpp"
#include "core/config/config.hpp"

namespace tray::controller {

using core::common::errors::Result;
using core::common::errors::Status;
using core::common::value::Value;

// A step over the generic profile mapping: the mapping so far (none for the first step) in,
// the new mapping out.
using PreHandle = std::function<Result<Value>(std::optional<Value> in)>;
// A step over the parsed configuration.
using PostHandle =
    std::function<Result<std::unique_ptr<core::config::Config>>(std::unique_ptr<core::config::Config> in)>;

// One driver run; nothing of it outlives the call.
struct Core {
  std::string mixinConfigPath;  // declared, stays empty
  std::string configPath;
  std::vector<PreHandle> preHandleChains;
  std::vector<PostHandle> postHandleChains;

  // Runs the chain, parses, runs the post steps and applies; on a full application (refresh
  // false) also points the tray at the profile's REST controller and starts it.
  Status ApplyConfig(bool refresh);
};

// The core for the profile file at path: the given steps, with the load step and the overlay
// steps that the settings switch on in front.
Core NewCore(std::string path, std::vector<PreHandle> pre, std::vector<PostHandle> post);

// Applies the profile name (without ".yaml"): true on success, which also records the name as
// the current profile and sets CoreRunning.
bool ApplyConfig(std::string_view name, bool refresh);

// The file of the profile name in the profile directory: (true, "name.yaml") when an entry of
// exactly that name (case counts) that is not a directory exists.
std::pair<bool, std::string> CheckConfig(std::string_view name);

// NewCore(path, {}, {}).ApplyConfig(refresh).
Status CoreStart(const std::string& path, bool refresh);

// The steps of the chain.
PreHandle loadConfig(std::string path);
PreHandle mixinConfigToOrigin(std::string path);
Result<Value> readYamlWithMap(const std::string& path);
Result<std::string> readFile(const std::string& path);

// The overlay files in the overlay directory.
std::string GeneralMixinPath();
std::string TunMixinPath();
std::string DnsMixinPath();

}  // namespace tray::controller
