// The tray's operations behind its menu items, its refresh loop and its exit, in the files of
// this folder: refresh.cpp (the loop, quit and exit), proxies.cpp (the proxy groups and the
// selection), ping.cpp (the delay tests), toggles.cpp (the system proxy and the settings).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config/proxies.hpp"
#include "trayicon/menu_item.hpp"

namespace tray::tray {

using trayicon::MenuItemExPtr;

// The core's routing mode, as the mode items and hotkeys set it.
enum class Mode { Global = 0, Rule = 1, Direct = 2 };
void SetMode(Mode mode);

// The loop that keeps the menu in step with the core, once a second; never returns.
void RefreshLoop(std::vector<MenuItemExPtr> modes);
// Four seconds after start: the subscription's traffic figures as a notification.
void UsageNotification();
// The QUIT item: ends the tray with exit code 0.
void QuitTray();
// Runs when the tray ends: clears the system proxy when the tray had set it.
void onExit();

// The proxy groups: the groups hook and the selection hook, installed into the core.
void InstallCoreHooks();
// Rebuilds the SWITCH_PROXY submenu: rule layout with groups, global layout with proxies only,
// empty with neither.
enum class Layout { Rule, Global, Empty };
void RefreshProxyGroups(const MenuItemExPtr& menu, Layout layout,
                        std::vector<core::common::value::Mapping> groups = core::config::GroupsList());
// Checks each group's current member (once after a rebuild).
void LoadSelector(const MenuItemExPtr& menu);
void SwitchGroupAndProxy(const MenuItemExPtr& menu, const std::string& group, const std::string& member);
// Set when the submenu was rebuilt in rule or global layout; LoadSelector clears it.
void SetGroupsChanged();

// The delay tests: the summary's callback on the three label items, and a run of them all.
void InstallPingSummary();
void RefreshAllDelayNow();

// The port the system proxy points at: the mixed port when bound, else the HTTP port (0: none),
// and the server text written for it ("127.0.0.1:PORT").
int CurrentPort();
std::string ProxyServerText(int port);

// The system proxy and the settings.
void ToggleSystemProxy();
bool SystemProxyOn();
void ToggleOption(const std::string& option);
void ToggleMixin(const std::string& overlay);
void OpenMixinDir();
void AddLanguageItems(const MenuItemExPtr& parent);

// The scheduled subscription update (every three hours) and the global hotkeys.
void StartCronUpdate();
void HotKey(bool on);

// The windows and other entries.
void OpenHomePage();
void OpenDashboard();
void CloseDashboard();
void OpenConfigManager();
void ShowLog();
void UpdateAllProfiles();
// The profile submenu: installs the profile-changed callback that lists the profiles and
// applies the current one.
void SetMSwitchProfile();

// Runs f after every language switch.
void OnLanguageSwitch(std::function<void()> f);

}  // namespace tray::tray
