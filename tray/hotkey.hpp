// Global hotkeys on an X11 desktop: each key is grabbed on the root window with every
// combination of the lock modifiers (Caps Lock, Num Lock), so it fires whatever they are, and
// its handler runs on the service's own thread. A key another client holds fails to register.
//
//   auto id = hotkey::Register(hotkey::Alt, 'R', [] { ... });   // Result<int>
//   hotkey::Unregister(*id);
#pragma once

#include <functional>

#include "core/common/errors/errors.hpp"

namespace tray::tray::hotkey {

inline constexpr unsigned Alt = 1;  // the modifier value of Alt

// key is an upper-case letter. Fails when the desktop has no X11 session, or another program
// holds the key.
core::Result<int> Register(unsigned modifiers, char key, std::function<void()> handler);
void Unregister(int id);

}  // namespace tray::tray::hotkey
