// vorla-runner: starts the core from one profile, for end-to-end tests and benchmarks, until the
// tray application exists to do so.
//
//   vorla-runner -d HOME [-f PROFILE]
//
// Start-up goes through the core's own entry (core/hub/hub.hpp): the modules, then the home
// directory and profile are initialised (a profile that is no YAML document ends the process
// with exit code 1), parsed and applied with force. SIGHUP reads the profile again and applies
// it (a profile that fails to parse leaves the running one in place); SIGINT or SIGTERM shut
// the core down and end the process with exit code 0. Exit code 2: bad flags.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/constant/path.hpp"
#include "core/hub/hub.hpp"
#include "core/log/log.hpp"

namespace {

using namespace core;

int usage(const char* why) {
  std::fprintf(stderr, "vorla-runner: %s\nusage: vorla-runner -d HOME [-f PROFILE]\n", why);
  return 2;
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

  hub::Start();
  if (auto st = hub::InitHome(home); !st) log::Errorln("%s", st.error());
  if (!hub::ApplyFile(constant::Path.Config(), true)) {
    log::Flush();
    return 1;
  }
  log::Infoln("[Runner] core running from %s", constant::Path.Config());

  for (;;) {
    int sig = 0;
    if (sigwait(&wanted, &sig) != 0) continue;
    if (sig == SIGHUP) {
      log::Infoln("[Runner] reloading %s", constant::Path.Config());
      if (!hub::ApplyFile(constant::Path.Config(), true))
        log::Warnln("[Runner] reload failed, the running configuration stays");
      else
        log::Infoln("[Runner] reloaded");
      continue;
    }
    log::Infoln("[Runner] %s received, shutting down", sig == SIGINT ? "interrupt" : "termination");
    break;
  }

  log::Infoln("[Runner] stopping");
  hub::Stop();
  return 0;
}
