#include "core/hub/hub.hpp"

#include <mutex>

#include "core/common/task/runtime.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/http/download.hpp"
#include "core/config/init.hpp"
#include "core/constant/path.hpp"
#include "core/hub/executor/executor.hpp"
#include "core/hub/route/route.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/tunnel.hpp"

namespace core::hub {

namespace {

// The first application that names a controller address starts the controller; route::Start
// ignores every later call, so a re-application changes nothing of it.
void startController(const config::Config& cfg) {
  const config::General& g = cfg.General;
  const auto& c = g.Controller;
  if (c.ExternalController.empty() && c.ExternalControllerTLS.empty()) return;
  if (!route::ServerAddr().empty()) return;
  if (!c.ExternalUI.empty()) {
    // The dashboard directory comes from the profile: it must lie inside the home directory.
    if (auto ui = constant::Path.ResolveConfined(c.ExternalUI)) {
      route::SetExternalUIPath(*ui);
    } else {
      log::Errorln("external-ui: %s", ui.error());
    }
  }
  auto serve = route::Start(c.ExternalController, c.ExternalControllerTLS, c.Secret, cfg.TLS.Certificate,
                            cfg.TLS.PrivateKey, g.LogLevel == log::LogLevel::Debug);
  common::task::Spawn(std::move(serve), "controller");
}

}  // namespace

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::Init();
    // Connections are then served on the CPU they arrive on (see net::ListenTcpGroup).
    (void)common::task::Runtime::Get().PinThreadsToCpus();
    component::dialer::Init();
    component::http::Init();
    tunnel::Start();
  });
}

Status InitHome(const std::string& home) {
  constant::Path.SetHomeDir(home);
  return config::Init(home);
}

void Apply(const config::Config& cfg, bool force) {
  executor::ApplyConfig(cfg, force);
  startController(cfg);
}

Status ApplyFile(const std::string& path, bool force) {
  auto cfg = executor::ParseWithPath(path);
  if (!cfg) {
    log::Errorln("Parse config error: %s", cfg.error());
    return Fail(cfg.error());
  }
  Apply(**cfg, force);
  return {};
}

void Stop() {
  executor::Shutdown();
  log::Flush();
  common::task::Runtime::Get().StopAndJoin();
}

}  // namespace core::hub
