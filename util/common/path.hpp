// Where the program runs from: the working directory and the executable, both taken once when
// the program starts. Every file of the tray application lives beside the executable.
//
//   util::common::InitPaths();                     // first thing at start
//   auto settings = util::common::ExeDir() + "/.cm";
#pragma once

#include <string>

namespace tray::util::common {

// The process's current working directory when the paths were taken.
const std::string& WorkDir();
// The full path of the running executable, symbolic links resolved.
const std::string& ExePath();
// The directory of ExePath: the base of every file of the tray application.
const std::string& ExeDir();

// Takes both paths now; the first call of any accessor does the same. A failure to determine
// either prints why and ends the process at once.
void InitPaths();

namespace detail {
// The platform's answers; an empty text with the reason in why on failure.
std::string currentWorkDir(std::string& why);
std::string executablePath(std::string& why);
}  // namespace detail

}  // namespace tray::util::common
