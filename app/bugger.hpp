// The crash reporter. Set up once at start (not in debug mode), it makes the process the user
// started a supervisor: that process starts a second copy of the program with the same
// arguments, copies the copy's standard error to its own while watching it for the text of a
// crash, and ends with the copy's exit code. It restarts nothing and sends nothing: reports
// leave the machine only with a 32-character project key, and none is built in. While the
// program runs, the marker file "bugger.lock" lies beside it.
//
//   app::InitBugReporter(argv);   // the supervisor never returns from here
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace tray::app {

using core::common::errors::Result;

// The variable by which the supervised copy knows itself.
inline constexpr std::string_view kSupervisedEnv = "VORLA_TIKO_SUPERVISED";
// The project key: empty unless a build supplies one; with it empty nothing is ever sent.
inline constexpr std::string_view kProjectKey = "";
inline constexpr std::string_view kReleaseStage = "release";

// "v0.2.2-": the version and the empty suffix.
std::string AppVersion();

// The marker file: ExeDir/bugger.lock.
std::string MarkerFile();

// The identifier of this machine for this application: the HMAC-SHA256 of the application key
// under the machine's identifier, in hexadecimal; "anonymous" when the machine has none.
std::string MachineID();
// The same, from a given machine identifier file (for tests).
Result<std::string> ProtectedID(const std::string& machineIdFile, std::string_view appKey);

// The set-up of start-up step 7. In the process the user started it supervises a copy and ends
// the process with the copy's exit code; in the copy (or when no copy can be started) it
// returns, the marker file written.
void InitBugReporter(const std::vector<std::string>& args);

// The supervisor: runs exe with args and the marker variable, passes the copy's standard error
// through, forwards termination and hang-up signals to it (interrupts are ignored: the copy
// gets its own from the terminal), ends the copy when the supervisor itself is ended, and
// returns the copy's exit code (128 + the signal when a signal ended it). -1 when the copy
// could not be started. The caller must have blocked SIGINT, SIGTERM, SIGHUP and SIGCHLD.
int Supervise(const std::string& exe, const std::vector<std::string>& args);

// Whether text (a piece of the copy's standard error) shows a crash.
bool LooksLikeCrash(std::string_view text);

}  // namespace tray::app
