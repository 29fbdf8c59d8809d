// The native side of the tray menu: what the item model pushes into the menu the desktop shows.
// The Qt implementation (systray.hpp) is the one the program installs; tests install a recorder.
//
//   trayicon::SetNative(&myNative);
//   auto item = trayicon::AddMenuItem("Quit", "");   // reaches myNative.AddOrUpdateMenuItem
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tray::trayicon {

// Ids name entries; 0 is the top-level menu. Every call may come from any thread.
class Native {
 public:
  virtual ~Native() = default;
  // Adds the entry to its owner's menu at the place its id gives, or updates it when present.
  virtual void AddOrUpdateMenuItem(uint32_t id, uint32_t owner, const std::string& title, bool disabled,
                                   bool checked) = 0;
  // Takes the entry out of its owner's menu; it can be added again later.
  virtual void HideMenuItem(uint32_t id, uint32_t owner) = 0;
  // Adds a separator with this id to the owner's menu.
  virtual void AddSeparator(uint32_t id, uint32_t owner) = 0;
  // The entry is gone for good: its native object and any submenu it owned are released.
  virtual void ForgetMenuItem(uint32_t id) = 0;
};

// The native layer the model pushes into; none (the start) drops every change.
void SetNative(Native* native);
Native* CurrentNative();

// The library's error log: one line on the standard error stream. No error reaches the caller.
void ErrorLog(std::string_view line);

}  // namespace tray::trayicon
