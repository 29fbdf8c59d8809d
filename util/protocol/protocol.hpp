// The URL scheme vorla: a link "vorla://install-config?..." opened anywhere on the desktop starts
// the program with the import action. On Linux the handler is a desktop entry for the type
// x-scheme-handler/vorla in the user's applications folder, made the type's default application.
//
//   protocol::RegisterCommandProtocol(true);   // entry written, default set, both read back
//   protocol::RegisterCommandProtocol(false);  // entry and default removed; again: still fine
#pragma once

#include <string>

#include "core/common/errors/errors.hpp"

namespace tray::util::protocol {

// The entry's file name, as the desktop names the default application.
inline constexpr const char* kEntryName = "vorla-tiko-protocol.desktop";
inline constexpr const char* kMimeType = "x-scheme-handler/vorla";

// $XDG_DATA_HOME/applications/vorla-tiko-protocol.desktop.
std::string EntryPath();

// The entry's text for the program at exe: the link reaches the program as one word, after
// "call --protocol=".
core::Result<std::string> EntryText(const std::string& exe);

// With true registers the scheme for the program (ExePath), with false removes it; removing what
// is not there succeeds. Either way the desktop's answer is read back: an error unless the
// default application of the scheme is (or, removed, is no longer) this entry.
core::Status RegisterCommandProtocol(bool enable);

}  // namespace tray::util::protocol
