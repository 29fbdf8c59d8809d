// The freedesktop.org places and the desktop-entry text rules, for the entries the program
// writes (the URL-scheme handler, the autostart entry).
//
//   auto dir = xdg::DataHome() + "/applications";               // ~/.local/share/applications
//   auto exec = xdg::ExecArg(exePath);                          // "\"/opt/v t/vorla-tiko\""
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace tray::util::xdg {

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::string DataHome();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::string ConfigHome();

// One word of an Exec line, quoted so that the desktop hands it over as it is: between double
// quotes, with the quoting escapes and then the value escapes applied, and "%" doubled. A word
// holding a control character cannot be written and gives an error.
core::Result<std::string> ExecArg(std::string_view word);

// A plain text value (Name, Comment, Path): backslashes doubled, line breaks and tabs as \n, \r
// and \t.
std::string Value(std::string_view text);

// Replaces the file whole with text (temporary file and rename), creating its directory.
core::Status WriteEntry(const std::string& path, std::string_view text);

// Removes the file; a file that is not there is no error.
core::Status RemoveEntry(const std::string& path);

}  // namespace tray::util::xdg
