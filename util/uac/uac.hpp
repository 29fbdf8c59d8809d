// Elevation and the command-line actions. An action is bound to a name ("--protocol",
// "--uac-protocol-enable", ...) in one or both tables; the dispatcher runs the actions whose names
// stand on the command line, once, before the tray starts.
//
//   uac::Init();                                   // start-up: IsAdmin and empty tables
//   uac::BindActions();                            // the import and the four elevated actions
//   if (auto code = uac::RunWhenAdmin(args)) return *code;   // args: the words after the program
//
// On Linux "elevated" means what the privileged work needs: root, or CAP_NET_ADMIN in the
// effective set (TUN mode). Registering the URL scheme and the loopback actions need no privilege
// here (the scheme is registered per user), so their names are looked up in the elevated table in
// every process, and RunMeWithArg runs them in a plain copy of the program; only an action that
// needs privilege goes through pkexec.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace tray::util::uac {

using core::Error;
using core::Result;
using core::Status;

// The user dismissed or refused the elevation prompt; callers report it as cancelled.
extern const Error ErrCancelled;  // "the operation was canceled by the user"

// One word of the command line as an action sees it.
struct Arg {
  std::string ArgName;     // the action's name
  std::string EqualValue;  // the cleaned text after "=", else empty
  std::string TackValue;   // the cleaned next word, else empty
};

// What an action did. kFailed means it has shown its failure already; the process ends with exit
// code 1 and later words are not looked at.
enum class Outcome { kNotDone, kDone, kFailed };

// An action receives its word and every word after the program name.
using DoFunc = std::function<Outcome(const Arg& arg, std::span<const std::string> args)>;

// The two tables and the completion flag. The process has one (Process()); tests make their own.
class Actions {
 public:
  // Kind 0 and 1 bind in both tables, 2 in the elevated table only, higher kinds nowhere. A name
  // already bound in a table is refused with an error naming the table.
  Status BindFuncWithArg(std::string_view name, int kind, DoFunc fn);

  // Runs the actions named on the command line, in their order (see uac.cpp for the word
  // handling). elevated: whether the process holds what privileged actions need. Returns the
  // exit code the process ends with once it has run: 1 when an action failed (dispatch stops
  // there), 0 when one completed, nothing when start-up goes on.
  std::optional<int> DoAllFuncWithArgs(std::span<const std::string> args, bool elevated);

  bool ActionDone() const { return actionDone_; }
  bool BoundInUac(std::string_view name) const;

 private:
  std::map<std::string, DoFunc, std::less<>> uacFuncs_;
  std::map<std::string, DoFunc, std::less<>> generalFuncs_;
  bool actionDone_ = false;
};

// Whether the process runs elevated; set once by Init.
extern std::atomic<bool> IsAdmin;

// Root, or CAP_NET_ADMIN in the effective capability set.
bool AmElevated();

// Sets IsAdmin and empties the process's tables.
void Init();

// The process's tables.
Actions& Process();

// Binds in the process's tables; see Actions::BindFuncWithArg.
Status BindFuncWithArg(std::string_view name, int kind, DoFunc fn);

// Binds the profile import "--protocol" (kind 0) and "--uac-protocol-enable",
// "--uac-protocol-disable", "--uac-loopback-enable", "--uac-loopback-disable" (kind 2), in this
// order. The results of the binding are ignored, as at start-up.
void BindActions();

// Whether the named action needs privilege on this platform (none of the built-in four does on
// Linux; an unknown name is taken to need it).
bool NeedsPrivilege(std::string_view name);

// Runs the dispatcher over the process's tables. Returns the exit code the process must end with
// now (0: an action completed, 1: one failed), nothing when start-up goes on.
std::optional<int> DoAllFuncWithArgs(std::span<const std::string> args);
std::optional<int> RunWhenAdmin(std::span<const std::string> args);

// Runs file with the parameter words through pkexec and waits for it: the result is the
// program's own outcome, since the prompt is part of the run. A dismissed or refused prompt gives
// ErrCancelled; another non-zero exit an error naming its code. Words are passed as they are,
// never through a shell.
Status RunAsElevate(std::string_view file, std::span<const std::string> params);

// Runs the program again (ExePath) with "call" and the action ("name" or "name=value") and waits
// for it: through pkexec when the action needs privilege this process lacks, else as a plain
// copy. A copy that ends with a non-zero code gives an error (ErrCancelled for a refused prompt).
Status RunMeWithArg(std::string_view name, std::string_view value);

}  // namespace tray::util::uac
