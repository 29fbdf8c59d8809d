// Message boxes without an owner window, for the actions that run before the tray does. The user
// interface replaces the box with its own; until then the question is asked on the terminal.
//
//   uac::SetMessageBox([](const uac::Box& b) { return showDialog(b); });
//   if (uac::MessageBox({title, text, uac::BoxIcon::kQuestion, true})) ...   // OK chosen
#pragma once

#include <functional>
#include <string>

namespace tray::util::uac {

enum class BoxIcon { kInformation, kError, kQuestion };

struct Box {
  std::string Title;
  std::string Text;
  BoxIcon Icon = BoxIcon::kInformation;
  bool WithCancel = false;  // OK and Cancel; else OK alone
};

// Shows the box and answers true when the user chose OK.
using MessageBoxFunc = std::function<bool(const Box& box)>;

// Replaces the box for the whole process (an empty function brings back the terminal).
void SetMessageBox(MessageBoxFunc fn);

// The terminal's box: the text on standard error; a question is answered on standard input,
// "ok" or "y" (any letter case) meaning OK and anything else, or no input, Cancel.
bool TerminalMessageBox(const Box& box);

bool MessageBox(const Box& box);

// An information (ok) or error box with the localised "Tips" title and only OK.
void alert(bool ok, const std::string& message);

}  // namespace tray::util::uac
