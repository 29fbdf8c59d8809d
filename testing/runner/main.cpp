// vorla-runner: starts the core from one profile, for end-to-end tests and benchmarks, until the
// tray application exists to do so.
//
//   vorla-runner -d HOME [-f PROFILE]
//
// Start-up: the log, the dialer, the direct download function and the tunnel; then the home
// directory and profile are initialised (a profile that is no YAML document ends the process
// with exit code 1), parsed and applied with force. SIGHUP reads the profile again and applies
// it (a profile that fails to parse leaves the running one in place); SIGINT or SIGTERM shut
// the core down and end the process with exit code 0. Exit code 2: bad flags.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/common/task/runtime.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/http/download.hpp"
#include "core/config/init.hpp"
#include "core/constant/path.hpp"
#include "core/hub/executor/executor.hpp"
#include "core/hub/route/route.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/tunnel.hpp"

namespace {

using namespace core;

int usage(const char* why) {
  std::fprintf(stderr, "vorla-runner: %s\nusage: vorla-runner -d HOME [-f PROFILE]\n", why);
  return 2;
}

// The first application that names a controller address starts the controller; later ones
// change nothing of it.
void startController(const config::Config& cfg) {
  const config::General& g = cfg.General;
  const auto& c = g.Controller;
  if (c.ExternalController.empty() && c.ExternalControllerTLS.empty()) return;
  if (!c.ExternalUI.empty()) {
    // The dashboard directory comes from the profile: it must lie inside the home directory.
    if (auto ui = constant::Path.ResolveConfined(c.ExternalUI)) {
      hub::route::SetExternalUIPath(*ui);
    } else {
      log::Errorln("external-ui: %s", ui.error());
    }
  }
  common::task::Spawn(hub::route::Start(c.ExternalController, c.ExternalControllerTLS, c.Secret, cfg.TLS.Certificate,
                                        cfg.TLS.PrivateKey, g.LogLevel == log::LogLevel::Debug),
                      "controller");
}

// Parses and applies the profile; false (and the reason logged) when it does not parse.
bool applyProfile(bool force) {
  auto cfg = hub::executor::ParseWithPath(constant::Path.Config());
  if (!cfg) {
    log::Errorln("Parse config error: %s", cfg.error());
    return false;
  }
  hub::executor::ApplyConfig(**cfg, force);
  startController(**cfg);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "-d" || a == "-f") && i + 1 < argc) {
      (a == "-d" ? home : profile) = argv[++i];
    } else {
      return usage(("unknown or incomplete flag " + std::string(a)).c_str());
    }
  }
  if (home.empty()) return usage("-d is required");

  // Every thread the core starts inherits this mask, so the signals reach sigwait below only.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  constant::Path.SetHomeDir(home);
  constant::Path.SetConfig(profile.empty() ? home + "/config.yaml" : profile);

  log::Init();
  component::dialer::Init();
  component::http::Init();
  tunnel::Start();

  if (auto st = config::Init(home); !st) log::Errorln("%s", st.error());
  if (!applyProfile(true)) {
    log::Flush();
    return 1;
  }
  log::Infoln("[Runner] core running from %s", constant::Path.Config());

  for (;;) {
    int sig = 0;
    if (sigwait(&wanted, &sig) != 0) continue;
    if (sig == SIGHUP) {
      log::Infoln("[Runner] reloading %s", constant::Path.Config());
      if (!applyProfile(true))
        log::Warnln("[Runner] reload failed, the running configuration stays");
      else
        log::Infoln("[Runner] reloaded");
      continue;
    }
    log::Infoln("[Runner] %s received, shutting down", sig == SIGINT ? "interrupt" : "termination");
    break;
  }

  hub::executor::Shutdown();
  log::Infoln("[Runner] stopped");
  log::Flush();
  common::task::Runtime::Get().StopAndJoin();
  return 0;
}
