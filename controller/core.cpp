/*
 * Turns a profile file into a running core configuration. NewCore lines up steps that load the
 * profile and lay the overlays on it; Core::ApplyConfig passes one document through them, writes
 * it out as text for the core's parser, and gives the parsed result to the executor. The free
 * ApplyConfig wraps this for a profile name: it looks up the file, runs the chain, and then
 * updates the running flag and the recorded profile. Failures in reading, mixing or parsing return
 * before the executor is reached.
 */
#include "controller/core.hpp"

#include <filesystem>

#include "app/bridge/start/start.hpp"
#include "common/state.hpp"
#include "config/config.hpp"
#include "constant/controller.hpp"
#include "constant/path.hpp"
#include "core/common/format/format.hpp"
#include "core/common/task/runtime.hpp"
#include "core/common/utils/file.hpp"
#include "core/common/value/yaml.hpp"
#include "core/constant/path.hpp"
#include "core/hub/executor/executor.hpp"
#include "core/hub/route/route.hpp"
#include "log/log.hpp"

namespace tray::controller {

namespace {
using core::common::errors::Error;
using core::common::value::Mapping;
}  // namespace

std::string GeneralMixinPath() { return constant::MixinDir() + "/general.yaml"; }
std::string TunMixinPath() { return constant::MixinDir() + "/tun.yaml"; }
std::string DnsMixinPath() { return constant::MixinDir() + "/dns.yaml"; }

Result<std::string> readFile(const std::string& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // A missing file does not set ec, so this branch is for a failed query, such as a folder that
  // may not be searched.
  if (ec) return std::unexpected(core::common::utils::PathError("stat", path, ec.value()));
  if (!exists) return std::unexpected(Error("No such config file on the path"));
  return core::common::utils::ReadFile(path);
}

Result<Value> readYamlWithMap(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = core::common::value::FromYamlText(*bytes);
  if (!doc) return std::unexpected(doc.error());
  // An empty document is an empty mapping; any other kind at the top is no profile.
  if (doc->IsNull()) return Value(Mapping{});
  if (!doc->IsMapping()) return std::unexpected(Error("the document's top level is not a mapping"));
  return doc;
}

PreHandle loadConfig(std::string path) {
  // The file is read when the step runs, not when it is made. The incoming document is ignored, so
  // any step placed before this one has no effect on the result.
  return [path = std::move(path)](std::optional<Value>) { return readYamlWithMap(path); };
}

PreHandle mixinConfigToOrigin(std::string path) {
  return [path = std::move(path)](std::optional<Value> in) -> Result<Value> {
    auto overlay = readYamlWithMap(path);
    if (!overlay) return std::unexpected(overlay.error());
    // With no mapping handed in, the overlay is laid on an empty one and becomes the whole
    // document.
    Mapping out = in && in->IsMapping() ? in->AsMapping() : Mapping{};
    // Whole top-level keys: the overlay's value replaces the profile's, nested mappings too.
    for (const auto& [k, v] : overlay->AsMapping()) out.Set(k, v);
    return Value(std::move(out));
  };
}

Core NewCore(std::string path, std::vector<PreHandle> pre, std::vector<PostHandle> post) {
  Core c;
  c.configPath = std::move(path);
  c.preHandleChains = std::move(pre);
  c.postHandleChains = std::move(post);
  // Each registration goes in front, so the run order is load, DNS, TUN, general.
  auto front = [&c](PreHandle h) { c.preHandleChains.insert(c.preHandleChains.begin(), std::move(h)); };
  // With only TUN on, TUN goes in front, then DNS in front of it, then the load step: three steps
  // that run as load, DNS, TUN. Where both overlays set "dns", TUN's value stands because it is
  // set last.
  const bool tun = config::IsMixinPositive("tun");
  const bool dns = config::IsMixinPositive("dns");
  if (config::IsMixinPositive("general")) front(mixinConfigToOrigin(GeneralMixinPath()));
  // TUN brings the DNS overlay with it whatever the DNS switch says; the else branch keeps that
  // overlay from being added twice.
  if (tun) {
    front(mixinConfigToOrigin(TunMixinPath()));
    front(mixinConfigToOrigin(DnsMixinPath()));
  } else if (dns) {
    front(mixinConfigToOrigin(DnsMixinPath()));
  }
  // Registered last so that it runs first. Steps passed in by the caller stay behind the overlays
  // and see the mixed document.
  front(loadConfig(c.configPath));
  return c;
}

Status Core::ApplyConfig(bool refresh) {
  std::optional<Value> doc;
  for (const auto& step : preHandleChains) {
    // The document is moved into the step and replaced by its result below, so a step owns its
    // input and may change it freely.
    auto next = step(std::move(doc));
    if (!next) {
      log::Errorln("load config failed, error:%v", next.error());
      return std::unexpected(next.error());
    }
    doc = std::move(*next);
  }
  // The mixed document goes back to text because the parser takes text; values from an overlay
  // thus pass the same checks as the profile's own. An empty chain gives an empty mapping.
  const std::string text = core::common::value::ToYamlText(doc ? *doc : Value(Mapping{}));
  auto parsed = core::config::Parse(text);
  if (!parsed) {
    log::Errorln("config file error after mixing,error:%v", parsed.error());
    return std::unexpected(parsed.error());
  }
  std::unique_ptr<core::config::Config> cfg = std::move(*parsed);
  for (const auto& step : postHandleChains) {
    auto next = step(std::move(cfg));
    if (!next) {
      log::Errorln("handle config an error occurred, error:%v", next.error());
      return std::unexpected(next.error());
    }
    cfg = std::move(*next);
  }
  // A refresh skips this block, so the tray's stored address and the REST controller stay as the
  // last full application left them.
  if (!refresh) {
    const auto& c = cfg->General.Controller;
    // A directory that fails the check is logged and not set, and the application carries on
    // without it.
    if (!c.ExternalUI.empty()) {
      // The dashboard directory comes from the profile: it must lie inside the home directory.
      if (auto ui = core::constant::Path.ResolveConfined(c.ExternalUI)) {
        core::hub::route::SetExternalUIPath(*ui);
      } else {
        log::Errorln("external-ui: %s", ui.error());
      }
    }
    // A profile that names no controller leaves the stored address and secret unchanged.
    if (!c.ExternalController.empty()) {
      constant::SetController(c.ExternalController, c.Secret);
      core::common::task::Spawn(core::hub::route::Start(c.ExternalController, c.ExternalControllerTLS, c.Secret, "", "",
                                                        cfg->General.LogLevel == core::log::LogLevel::Debug),
                                "controller");
    }
  }
  // The flag is the reverse of refresh: true on a full application.
  core::hub::executor::ApplyConfig(*cfg, !refresh);
  return {};
}

std::pair<bool, std::string> CheckConfig(std::string_view name) {
  // The folder is listed and names are compared, since asking for the path directly would accept
  // "work" for "Work.yaml" on a file system that ignores case.
  const std::string want = std::string(name) + ".yaml";
  std::error_code ec;
  std::filesystem::directory_iterator it(constant::ProfileDir(), ec);
  if (ec) {
    log::Errorln("read config list error:%v",
                 core::common::utils::PathError("open", constant::ProfileDir(), ec.value()));
    return {false, ""};
  }
  for (const auto& e : it) {
    // If the query fails, is_directory returns false and the entry is still judged by its name.
    std::error_code dirEc;
    if (e.is_directory(dirEc)) continue;
    if (e.path().filename().string() == want) return {true, want};
  }
  log::Warnln("not found config by name[%s]", std::string(name));
  return {false, ""};
}

Status CoreStart(const std::string& path, bool refresh) { return NewCore(path, {}, {}).ApplyConfig(refresh); }

bool ApplyConfig(std::string_view name, bool refresh) {
  // An unknown name returns before CoreRunning is touched, so a core already running keeps its
  // flag.
  auto [found, file] = CheckConfig(name);
  if (!found) {
    log::Errorln("cannot found %s", std::string(name));
    return false;
  }
  if (auto st = CoreStart(constant::ProfileDir() + "/" + file, refresh); !st) {
    log::Errorln("Parse config error: %s", st.error());
    common::CoreRunning = false;
    return false;
  }
  common::CoreRunning = true;
  // What this application made is destroyed before an exit handler registered earlier runs.
  app::bridge::start::GuardExit();
  // Reached only after a successful start, so a profile that failed to load is not recorded as the
  // current one.
  config::Set("profile", Value(std::string(name)));
  return true;
}

}  // namespace tray::controller
