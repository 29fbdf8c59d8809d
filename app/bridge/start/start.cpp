#include "app/bridge/start/start.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <openssl/crypto.h>

#include "app/bridge/mq/mq.hpp"
#include "app/bridge/start/fourth/fourth.hpp"
#include "app/bridge/start/second/lang.hpp"
#include "app/bugger.hpp"
#include "app/pprof.hpp"
#include "common/flags.hpp"
#include "common/state.hpp"
#include "config/config.hpp"
#include "constant/controller.hpp"
#include "constant/path.hpp"
#include "controller/core.hpp"
#include "core/common/task/runtime.hpp"
#include "core/config/init.hpp"
#include "core/constant/path.hpp"
#include "core/log/log.hpp"
#include "core/hub/hub.hpp"
#include "log/log.hpp"
#include "log/writer.hpp"
#include "profile/profile.hpp"
#include "profile/watcher.hpp"
#include "static/dashboard.hpp"
#include "util/common/path.hpp"

namespace tray::app::bridge::start {

namespace {

// The signals the main routine (or the supervisor) waits for. They are blocked before any
// thread starts, so every thread inherits the mask and only sigwait sees them.
sigset_t blockedSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&s, sig);
  return s;
}

// Lets the signals that only the supervisor waits for act as usual again in this thread (the
// others keep them blocked, so these reach this one).
void unblockSupervisorSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&s, sig);
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

// Set by the first of the ends below; a second one waits for it, which ends the process for both.
std::atomic<bool> ending{false};

[[noreturn]] void waitForTheOtherEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The end of the process after a signal: the core closes its listeners and writes its cache
// file, the log is written out. Whatever still hangs after a moment does not hold the exit.
[[noreturn]] void finish(int code) {
  if (ending.exchange(true)) waitForTheOtherEnd();
  std::thread([code] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::_Exit(code);
  }).detach();
  log::Infoln("[bridge] Stopping");
  core::hub::Stop();
  log::Infoln("[bridge] Stopped");
  log::StopWriter();
  core::log::Flush(std::chrono::milliseconds(300));
  std::fflush(stdout);
  std::_Exit(code);
}

// A library that ends the process with exit() (Qt does when its display connection breaks) runs
// the static destructors while the io threads and the supervisor still use what they destroy.
// Exit handlers run newest first, so this one runs before the destructors of everything made
// before its latest registration (see GuardExit), not of what came later: it does not stop the
// core in order. A stop under way is let finish; else the log is written out and the process
// ends at once, with exit()'s failure code.
std::atomic<bool> exitGuarded{false};

[[noreturn]] void endOnExit() {
  if (ending.exchange(true)) waitForTheOtherEnd();
  log::Infoln("[bridge] Ended by a library's exit");
  core::log::Flush(std::chrono::milliseconds(300));
  std::fflush(stdout);
  std::_Exit(1);
}

[[noreturn]] void exitNow(int code) {
  core::log::Flush(std::chrono::milliseconds(500));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

Hooks& hooksInstance() {
  static Hooks h;
  return h;
}

}  // namespace

void GuardExit() {
  if (exitGuarded.load()) std::atexit(endOnExit);
}

void EndBeforeLibraryExit() { endOnExit(); }

Hooks& GetHooks() { return hooksInstance(); }

void RunHeadless() {
  auto applyCurrent = [] {
    if (common::DisabledCore) return;
    controller::ApplyConfig(config::GetProfile(), false);
  };
  common::SetProfileChangedCallback([applyCurrent](const std::optional<common::FileEvent>& ev) {
    profile::RefreshProfiles(ev);
    // Only a profile's change applies again: the temporary files of a whole-file write (and an
    // editor's swap files) come and go beside the profiles too.
    if (ev && !ev->Name.ends_with(".yaml")) return;
    applyCurrent();
  });
  // The first tick starts the core.
  profile::RefreshProfiles(std::nullopt);
  applyCurrent();
}

// A desktop session to show the tray in: an X11 or Wayland display.
static bool hasDesktop() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v && *v) return true;
  }
  return false;
}

// The main routine: the TUN restart question, the core's configuration file and its
// initialisation, then the wait for an interrupt or termination signal, which ends the process.
[[noreturn]] static void mainRoutine(bool admin) {
  Hooks& hooks = GetHooks();
  // Main routine. 1. The TUN restart question.
  if (config::IsMixinPositive("tun") && !admin) {
    if (hooks.askTunRestart && hooks.askTunRestart()) {
      if (hooks.runAsElevate) hooks.runAsElevate();
      exitNow(0);
    }
    log::Infoln("[winTun] user skipped restart");
  }
  // 2. The core's configuration file: the current profile's, else "config.yaml" here.
  if (auto [found, file] = controller::CheckConfig(config::GetProfile()); found) {
    core::constant::Path.SetConfig(constant::ProfileDir() + "/" + file);
  }
  // 3. The core's configuration initialisation (a profile that is no document ends it, 1).
  if (auto st = core::config::Init(util::common::ExeDir()); !st) {
    log::Errorln("Initial configuration directory error: %s", st.error());
  }
  // 4. Until an interrupt or termination signal.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  for (;;) {
    int sig = 0;
    if (sigwait(&stop, &sig) == 0) break;
  }
  finish(0);
}

int Run(int argc, char** argv) {
  const sigset_t wanted = blockedSignals();
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  Hooks& hooks = GetHooks();

  // 1. Core foundations (and, in one go with them, the tunnel's dispatcher and statistics ticker
  // of step 10).
  core::hub::Start();
  // 3. Paths (a failure ends the process inside).
  util::common::InitPaths();
  // 4. The tray log writer.
  log::StartWriter();
  // 5. The remaining paths.
  constant::InitPaths();
  // 6. Elevation.
  const bool admin = hooks.isAdmin ? hooks.isAdmin() : ::geteuid() == 0;

  // 7. Flags, log level, crash reporter, profiling.
  common::CoreRunning = false;
  auto flags = common::ParseFlags(args, argc > 0 ? argv[0] : "vorla-tiko");
  if (flags.Exit) {
    std::fputs(flags.Output.c_str(), *flags.Exit == 0 ? stdout : stderr);
    exitNow(*flags.Exit);
  }
  const auto debug = common::LogLevelIsDebug(flags.Values.LogLevel);
  if (!debug) {
    std::fprintf(stderr, "invalid value for log-level is \"%s\"\n", flags.Values.LogLevel.c_str());
    exitNow(2);
  }
  common::DebugMode = *debug;
  common::DisabledCore = flags.Values.DisabledCore;
  common::DisabledDashboard = flags.Values.DisabledDashboard;
  InitBugReporter(args);  // the supervisor ends the process in here
  unblockSupervisorSignals();
  if (common::DebugMode) StartProfiling();

  // 8. The dashboard server.
  if (!common::DisabledDashboard) {
    static_::StartDashboard(constant::ControllerHost(), [] { common::DisabledDashboard = true; });
  }
  // 9. The settings file.
  config::LoadConfig();

  // 12. enter
  mq::WriteMsg("bridge", "Start...");
  mq::WriteMsg("bridge", "Step First: Checking...");
  // 13. first
  mq::PrintMsg([](std::string_view line) { log::Infoln("%s", std::string(line)); });
  // 14. second
  std::printf("\n");
  std::fflush(stdout);
  log::Infoln("[bridge] Step Second: Checking...");
  second::initI18n();  // no language at all ends the process with exit code 2
  // 16. third
  log::Infoln("[bridge] Step Third: Checking...");
  if (hooks.runActions) {
    if (auto code = hooks.runActions(flags.Values.Args)) exitNow(*code);
  }
  // 17. fourth; the watcher starts once the profile directory exists, so a first run reports
  // changes too.
  fourth::Run();
  profile::StartProfileWatcher();

  // 19. The core's home directory, then the tray: with a desktop its user interface takes the
  // main thread and the main routine runs beside it; else the tray's loop runs on a thread.
  core::constant::Path.SetHomeDir(util::common::WorkDir());
  if (hooks.runTrayOnMain && hasDesktop()) {
    // The cryptography library would free its tables from an exit handler of its own,
    // registered at its first use: when that came while a profile was being applied, after
    // the guard's latest registration, a library's exit() ran it first and crashed the thread
    // still loading certificates. Made now and told not to, it registers none.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    exitGuarded.store(true);
    GuardExit();
    std::thread([admin] { mainRoutine(admin); }).detach();
    log::Infoln("[bridge] Started");
    finish(hooks.runTrayOnMain());
  }
  std::thread(hooks.runTray ? hooks.runTray : RunHeadless).detach();
  // 20.
  log::Infoln("[bridge] Started");
  mainRoutine(admin);
}

}  // namespace tray::app::bridge::start
