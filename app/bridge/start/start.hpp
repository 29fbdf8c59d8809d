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
  // Step 16: runs the command-line actions of the arguments after the flags; the exit code
  // when one ran (0 done, 1 failed), nothing when none was asked for.
  std::function<std::optional<int>(const std::vector<std::string>& args)> runActions;
  // Step 19: the tray on its own thread; runs until the process ends.
  std::function<void()> runTray;
  // Step 19 with a desktop: the tray's user interface on the process's main thread (the UI
  // toolkit's own), while the main routine runs beside it; the process ends with its result.
  std::function<int()> runTrayOnMain;
  // Main routine, step 1: asks whether to restart elevated for TUN mode (true = OK), and
  // starts the elevated copy.
  std::function<bool()> askTunRestart;
  std::function<void()> runAsElevate;
};

// The hooks Run uses; set them before Run.
Hooks& GetHooks();

// The whole start-up and the main routine; the process's exit code.
int Run(int argc, char** argv);

// Once the user interface runs on the main thread: registers again the handler that ends the
// process in order should a library call exit(). Called after each application of a profile, so
// that it runs before the destructors of what the application made. Does nothing before then
// (nor in a program that never started the user interface).
void GuardExit();

// Ends the process as a library that is about to call exit() would, but before exit() runs any
// exit handler or static destructor: a stop under way is let finish (it ends the process),
// else the log is written out and the process ends with code 1. For a library that says what
// it is about to do (Qt logs that its display connection broke just before its exit(1)).
[[noreturn]] void EndBeforeLibraryExit();

// The tray's thread without a user interface: the first tick lists the profiles and applies
// the current one (full); every later profile change re-lists and applies it again.
void RunHeadless();

}  // namespace tray::app::bridge::start
