// The tray's menu: one fixed tree built once at start, whose items the refresh loop, the click
// operations, the core's hooks and the delay tests change later. Only the submenus of the
// proxy groups and of the profiles are rebuilt.
//
//   tray::Run(argc, argv);        // on the main thread: builds the menu once the icon exists
#pragma once

#include <atomic>
#include <vector>

#include "trayicon/menu_item.hpp"

namespace tray::tray {

using trayicon::MenuItemExPtr;

// The items the tray changes after building them, named by their title key without
// "TRAY_MENU.".
struct Items {
  MenuItemExPtr Title;
  MenuItemExPtr Core;  // the core status item
  MenuItemExPtr GlobalProxy, RuleProxy, DirectProxy;
  MenuItemExPtr SwitchProxy;
  MenuItemExPtr PingTest, LowestDelay, FastProxy, LastUpdate, DoNow;
  MenuItemExPtr SwitchProfile, SwitchProfileUpdate;
  MenuItemExPtr SystemProxy, Dashboard, ConfigManagement, ShowLog;
  MenuItemExPtr OtherSettings, SwitchLanguage, Mixin, MixinDir, MixinGeneral, MixinTun, MixinDns;
  MenuItemExPtr SystemAutorun, SystemAutoProxy, CronUpdateConfigs, Hotkey, RegisterProtocol, UwpLoopback;
  MenuItemExPtr Quit;
  // The mode radio group, in this order: global, rule, direct.
  std::vector<MenuItemExPtr> Modes() const { return {GlobalProxy, RuleProxy, DirectProxy}; }
};
Items& Menu();

// Set by the mode items and the toggles; the refresh loop runs its refresh pass while it is set.
inline std::atomic<bool> menuDirty{true};
// Cleared by the refresh loop after its first tick, which starts the core.
inline std::atomic<bool> firstTick{true};

// "Vorla.Tiko\tv0.2.2" and "Vorla.Tiko by Zarn".
std::string TrayTitle();
inline constexpr const char* kTrayTooltip = "Vorla.Tiko by Zarn";
inline constexpr const char* kVersion = "v0.2.2";

// The four pictures of the icon.
enum class Icon { Default, Rule, Global, Direct };
const std::string& IconBytes(Icon icon);

// Runs the tray on the calling (main) thread until it quits; returns the process's exit code.
int Run(int argc, char** argv);

// Builds the menu tree (the tray's onReady does, once the icon exists).
void initTrayMenu();

}  // namespace tray::tray
