// Error notifications of the application core (a failed first-run step, a profile that cannot
// be read). The tray user interface installs the function that shows them; until then, and
// without a display, they are only logged by their callers.
//
//   app::SetErrorNotifier([](const std::string& text) { ui::PushError(text); });
//   app::NotifyError("cannot create config dir: ...");
#pragma once

#include <functional>
#include <string>

namespace tray::app {

using ErrorNotifier = std::function<void(const std::string& text)>;

// Replaces the function that shows an error; an empty function shows nothing.
void SetErrorNotifier(ErrorNotifier notify);
// Shows text through the installed function, on the caller's thread.
void NotifyError(const std::string& text);

}  // namespace tray::app
