// The files of the tray application, all beside the executable (ExeDir), formed once at start
// and never created here.
//
//   auto file = constant::ConfigDir() + "/config.yaml";
//   for (auto& e : std::filesystem::directory_iterator(constant::ProfileDir())) ...
#pragma once

#include <string>

namespace tray::constant {

// The process's working directory at start (util::common::WorkDir).
const std::string& WorkDir();
// ExeDir/.cm: the settings file "config.yaml" and, briefly, the autostart definition.
const std::string& ConfigDir();
// ExeDir/.core/.profile: one profile per file.
const std::string& ProfileDir();
// ExeDir/.core/.mixin: the overlay documents.
const std::string& MixinDir();
// ConfigDir/task.xml: the autostart task's definition.
const std::string& TaskFile();
// The folder of the program's menu entry: on Linux the desktop's applications folder
// ($XDG_DATA_HOME/applications, else ~/.local/share/applications) joined with "Vorla.Tiko".
const std::string& StartMenuDir();
// The user's home directory ($HOME, else the password database's entry; empty when neither).
const std::string& HomeDir();

// Forms every path now (start-up does it right after the log writer starts); the first call
// of any accessor does the same.
void InitPaths();

namespace detail {
std::string homeDir();
std::string startMenuDir(const std::string& home);
}  // namespace detail

}  // namespace tray::constant
