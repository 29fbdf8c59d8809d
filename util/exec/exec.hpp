// Running another program with its words as they are (never through a shell) and waiting for it.
//
//   auto st = exec::Run({"xdg-mime", "default", "a.desktop", "x-scheme-handler/vorla"});
//   auto out = exec::Output({"gsettings", "get", "org.gnome.system.proxy", "mode"});   // "'none'\n"
#pragma once

#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace tray::util::exec {

using core::Result;
using core::Status;

// How a program ended: its exit code, or the signal that ended it (code is then -1).
struct Exit {
  int Code = -1;
  int Signal = 0;
  bool Ok() const { return Code == 0; }
};

// Runs argv (argv[0] looked up on the search path), its standard streams the caller's, and waits
// for it. An error only when it cannot be started ("start pkexec: no such file or directory").
Result<Exit> Wait(const std::vector<std::string>& argv);

// The same, with its standard output collected (its error output stays the caller's).
struct Captured {
  exec::Exit Ended;
  std::string Out;
};
Result<Captured> Capture(const std::vector<std::string>& argv);

// Runs argv and waits; a program that does not end with code 0 gives an error naming it
// ("xdg-mime ended with exit code 2").
Status Run(const std::vector<std::string>& argv);

// The standard output of argv, which must end with code 0.
Result<std::string> Output(const std::vector<std::string>& argv);

// "NAME ended with exit code N" or "NAME was ended by signal N".
std::string Describe(const std::string& name, const Exit& exit);

}  // namespace tray::util::exec
