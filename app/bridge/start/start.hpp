// The program's start-up chain and main routine: the fixed order of the start-up steps with
// the exits that can end it, then the wait for an interrupt or termination signal.
//
//   int main(int argc, char** argv) { return start::Run(argc, argv); }
//
// Parts built elsewhere plug in through Hooks before Run; an empty hook is skipped (the tray's
// thread then runs the headless loop: the core starts from the current profile and follows the
// profile directory, with no menu).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tray::app::bridge::start {

struct Hooks {
  // Step 6: whether the process runs elevated.
  std::function<bool()> isAdmin;
  // Step 14: the language start-up; false ends the process with exit code 2.
  std::function<bool()> initI18n;
  // Step 16: runs the command-line actions of the arguments after the flags; the exit code
  // when one ran (0 done, 1 failed), nothing when none was asked for.
  std::function<std::optional<int>(const std::vector<std::string>& args)> runActions;
  // Step 19: the tray on its own thread; runs until the process ends.
  std::function<void()> runTray;
  // Main routine, step 1: asks whether to restart elevated for TUN mode (true = OK), and
  // starts the elevated copy.
  std::function<bool()> askTunRestart;
  std::function<void()> runAsElevate;
};

// The hooks Run uses; set them before Run.
Hooks& GetHooks();

// The whole start-up and the main routine; the process's exit code.
int Run(int argc, char** argv);

// The tray's thread without a user interface: the first tick lists the profiles and applies
// the current one (full); every later profile change re-lists and applies it again.
void RunHeadless();

}  // namespace tray::app::bridge::start
