/*
 * Builds the tray menu and stores its items in the one Items object that Menu() hands out, through
 * which the other tray sources reach them. Clicks go to the functions of tray/ops.hpp, so little
 * is decided here beyond texts, nesting and order. initTrayMenu creates parents before their
 * children, then registers the language callback, and starts the background tasks last, when the
 * items are in place.
 */
#include "tray/menu.hpp"

#include "common/state.hpp"
#include "core/common/format/format.hpp"
#include "core/constant/path.hpp"
#include "embedded/trayicons.hpp"
#include "log/log.hpp"
#include "tray/ops.hpp"
#include "trayicon/systray.hpp"
#include "util/common/path.hpp"

namespace tray::tray {

using core::common::format::Sprintf;
using trayicon::MenuItemI18nConfigPtr;
using trayicon::NewI18nConfig;
using trayicon::NilCallback;

namespace {

// A binding of the title (and, with both, the tooltip) to a key of "TRAY_MENU.".
MenuItemI18nConfigPtr titleOnly(const std::string& key) {
  // For example "QUIT" binds the title to "TRAY_MENU.QUIT"; the empty second argument leaves the
  // tooltip unbound.
  return NewI18nConfig("TRAY_MENU." + key, "", "", "", nullptr, nullptr, false);
}
MenuItemI18nConfigPtr titleAndTooltip(const std::string& key) {
  return NewI18nConfig("TRAY_MENU." + key, "TRAY_MENU." + key, "", "", nullptr, nullptr, false);
}

// Takes top-level items only, since the call reaches their children; null entries are skipped.
void rerender(const std::vector<MenuItemExPtr>& roots) {
  for (const auto& r : roots) {
    if (r) {
      r->SwitchLanguageWithChildren();
    }
  }
}

}  // namespace

// Never deleted, so callbacks and background tasks can use it until the process exits, whatever
// order other statics are destroyed in.
Items& Menu() {
  static auto* items = new Items();
  return *items;
}

// A tab parts the name from the version, the same separator the hotkey suffixes begin with.
std::string TrayTitle() { return Sprintf("%s\t%s", "Vorla.Tiko", kVersion); }

// The result refers to a static, so it stays valid after the call.
const std::string& IconBytes(Icon icon) {
  // The embedded files are copied into the map once, on the first call; later calls only look up.
  // std::less<> lets find() take the plain char pointer.
  static const auto bytes = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& f : embedded::trayicons()) {
      out.emplace(std::string(f.path), std::string(f.bytes));
    }
    return out;
  }();
  static const std::string none;
  const char* name = icon == Icon::Rule     ? "rule.png"
                     : icon == Icon::Global ? "global.png"
                     : icon == Icon::Direct ? "direct.png"
                                            : "default.png";
  // An icon missing from the embedded files gives an empty string rather than a failure, so a
  // caller must be ready for no bytes.
  auto it = bytes.find(name);
  return it == bytes.end() ? none : it->second;
}

// The core status item and its submenu of the three routing modes.
static void addMenuProxyModes(Items& m) {
  m.Core = trayicon::AddMainMenuItemExI18n(titleAndTooltip("CORE.STOPPED"), NilCallback);
  // The three mode boxes start unchecked, and a click only passes the mode to SetMode, as the
  // Alt+G, Alt+R and Alt+D keys do.
  m.GlobalProxy = m.Core->AddSubMenuItemCheckboxExI18n(titleAndTooltip("GLOBAL_PROXY"), false,
                                                       [](const MenuItemExPtr&) { SetMode(Mode::Global); });
  m.RuleProxy = m.Core->AddSubMenuItemCheckboxExI18n(titleAndTooltip("RULE_PROXY"), false,
                                                     [](const MenuItemExPtr&) { SetMode(Mode::Rule); });
  m.DirectProxy = m.Core->AddSubMenuItemCheckboxExI18n(titleAndTooltip("DIRECT_PROXY"), false,
                                                       [](const MenuItemExPtr&) { SetMode(Mode::Direct); });
  if (common::DisabledCore) {
    // Replacing the binding does not redraw the item; SwitchLanguage applies the new text.
    m.Core->I18nConfig = titleAndTooltip("CORE.DISABLED");
    m.Core->SwitchLanguage();
  }
}

// The proxy groups with the core's two hooks, and the delay tests with their summary.
static void addMenuEndpoints(Items& m) {
  m.SwitchProxy = trayicon::AddMainMenuItemExI18n(titleOnly("SWITCH_PROXY"), NilCallback);
  // Called once SwitchProxy is set, just as InstallPingSummary below follows the four delay items,
  // so code that goes through Menu() finds them there.
  InstallCoreHooks();
  m.PingTest = trayicon::AddMainMenuItemExI18n(titleOnly("PING_TEST"), NilCallback);
  m.LowestDelay = m.PingTest->AddSubMenuItemExI18n(titleOnly("PING_TEST.LOWEST_DELAY"), NilCallback);
  m.FastProxy = m.PingTest->AddSubMenuItemExI18n(titleOnly("PING_TEST.FAST_PROXY"), NilCallback);
  m.LastUpdate = m.PingTest->AddSubMenuItemExI18n(titleOnly("PING_TEST.LAST_UPDATE"), NilCallback);
  m.DoNow = m.PingTest->AddSubMenuItemExI18n(titleOnly("PING_TEST.DO_NOW"),
                                             [](const MenuItemExPtr&) { RefreshAllDelayNow(); });
  trayicon::AddSeparator();
  InstallPingSummary();
}

// Meant to run once: a second call would add every item again and leave Menu() pointing at the new
// ones only.
void initTrayMenu() {
  auto& m = Menu();
  m.Title = trayicon::AddMainMenuItemEx(TrayTitle(), kTrayTooltip, [](const MenuItemExPtr&) { OpenHomePage(); });
  trayicon::AddSeparator();
  addMenuProxyModes(m);
  trayicon::AddSeparator();
  addMenuEndpoints(m);

  m.SwitchProfile = trayicon::AddMainMenuItemExI18n(titleOnly("SWITCH_PROFILE"), NilCallback);
  m.SwitchProfileUpdate = m.SwitchProfile->AddSubMenuItemExI18n(titleOnly("SWITCH_PROFILE_UPDATE"),
                                                                [](const MenuItemExPtr&) { UpdateAllProfiles(); });
  m.SwitchProfileUpdate->AddSeparator();
  // By now both SwitchProfile and its update entry are set in Menu().
  SetMSwitchProfile();
  trayicon::AddSeparator();

  // Calls the same function as the Alt+S key, so the menu and the key act alike.
  m.SystemProxy = trayicon::AddMainMenuItemExI18n(titleAndTooltip("SYSTEM_PROXY"),
                                                  [](const MenuItemExPtr&) { ToggleSystemProxy(); });
  m.Dashboard = trayicon::AddMainMenuItemExI18n(titleOnly("DASHBOARD"), [](const MenuItemExPtr&) { OpenDashboard(); });
  // The item is created even when it is disabled, so Menu().Dashboard can be used without a check.
  if (common::DisabledDashboard) {
    m.Dashboard->Disable();
  }
  m.ConfigManagement = trayicon::AddMainMenuItemExI18n(titleOnly("CONFIG_MANAGEMENT"),
                                                       [](const MenuItemExPtr&) { OpenConfigManager(); });
  m.ShowLog = trayicon::AddMainMenuItemExI18n(titleOnly("SHOW_LOG"), [](const MenuItemExPtr&) { ShowLog(); });

  m.OtherSettings = trayicon::AddMainMenuItemExI18n(titleOnly("OTHER_SETTINGS"), NilCallback);
  m.SwitchLanguage = m.OtherSettings->AddSubMenuItemExI18n(titleOnly("OTHER_SETTINGS.SWITCH_LANGUAGE"), NilCallback);
  // These titles are plain texts without a translation key, so each language keeps its own name
  // whichever one is in use.
  AddLanguageItems(m.SwitchLanguage);
  m.Mixin = m.OtherSettings->AddSubMenuItemExI18n(titleOnly("OTHER_SETTINGS.MIXIN"), NilCallback);
  m.MixinDir = m.Mixin->AddSubMenuItemExI18n(titleOnly("OTHER_SETTINGS.MIXIN_DIR"),
                                             [](const MenuItemExPtr&) { OpenMixinDir(); });
  m.MixinDir->AddSeparator();
  // The three mixin boxes share one handler, and the string says which of them was clicked.
  m.MixinGeneral = m.Mixin->AddSubMenuItemCheckboxExI18n(titleOnly("OTHER_SETTINGS.MIXIN_GENERAL"), false,
                                                         [](const MenuItemExPtr&) { ToggleMixin("general"); });
  m.MixinTun = m.Mixin->AddSubMenuItemCheckboxExI18n(titleOnly("OTHER_SETTINGS.MIXIN_TUN"), false,
                                                     [](const MenuItemExPtr&) { ToggleMixin("tun"); });
  m.MixinDns = m.Mixin->AddSubMenuItemCheckboxExI18n(titleOnly("OTHER_SETTINGS.MIXIN_DNS"), false,
                                                     [](const MenuItemExPtr&) { ToggleMixin("dns"); });
  // The six option boxes from here to UwpLoopback differ in the string given to ToggleOption. They
  // are created unchecked whatever the saved settings say.
  m.SystemAutorun = m.OtherSettings->AddSubMenuItemCheckboxExI18n(
      titleOnly("OTHER_SETTINGS.SYSTEM_AUTORUN"), false, [](const MenuItemExPtr&) { ToggleOption("startup"); });
  m.SystemAutoProxy = m.OtherSettings->AddSubMenuItemCheckboxExI18n(
      titleOnly("OTHER_SETTINGS.SYSTEM_AUTO_PROXY"), false, [](const MenuItemExPtr&) { ToggleOption("autosys"); });
  m.CronUpdateConfigs = m.OtherSettings->AddSubMenuItemCheckboxExI18n(
      titleOnly("OTHER_SETTINGS.CRON_UPDATE_CONFIGS"), false, [](const MenuItemExPtr&) { ToggleOption("cron"); });
  m.CronUpdateConfigs->AddSeparator();
  m.Hotkey = m.OtherSettings->AddSubMenuItemCheckboxExI18n(titleOnly("OTHER_SETTINGS.HOTKEY"), false,
                                                           [](const MenuItemExPtr&) { ToggleOption("hotkey"); });
  m.RegisterProtocol = m.OtherSettings->AddSubMenuItemCheckboxExI18n(
      titleOnly("OTHER_SETTINGS.REGISTER_PROTOCOL"), false, [](const MenuItemExPtr&) { ToggleOption("protocol"); });
  m.UwpLoopback = m.OtherSettings->AddSubMenuItemCheckboxExI18n(titleOnly("OTHER_SETTINGS.UWP_LOOPBACK"), false,
                                                                [](const MenuItemExPtr&) { ToggleOption("breaker"); });
  trayicon::AddSeparator();
  m.Quit = trayicon::AddMainMenuItemExI18n(titleOnly("QUIT"), [](const MenuItemExPtr&) { QuitTray(); });

  // Every fixed item follows a language switch, keeping its suffix.
  OnLanguageSwitch([] {
    // Fetched again because the callback outlives this function's own m. A new top-level item with
    // a translated title has to be added to this list, or it keeps the old language; Title is left
    // out because its text has no key.
    auto& m = Menu();
    rerender({m.Core, m.SwitchProxy, m.PingTest, m.SwitchProfile, m.SystemProxy, m.Dashboard, m.ConfigManagement,
              m.ShowLog, m.OtherSettings, m.Quit});
  });

  // Started after the items exist, because the loop works on the mode items from Menu(), which are
  // read inside the task.
  trayicon::Go([] { RefreshLoop(Menu().Modes()); });
  trayicon::Go([] { UsageNotification(); });
}

}  // namespace tray::tray
