/*
 * Turns the four Alt shortcuts on or off together and keeps the menu titles in step. The key
 * table, the ids, itemOf and actionOf are tied by index. HotKey holds one mutex throughout, so two
 * switches cannot mix; a key that fails gets no suffix while the others still work, and the
 * failures go out as one notice.
 */
#include <array>
#include <mutex>

#include "common/state.hpp"
#include "notify/notify.hpp"
#include "notify/text.hpp"
#include "tray/hotkey.hpp"
#include "tray/menu.hpp"
#include "tray/ops.hpp"

namespace tray::tray {

namespace {

struct Binding {
  char key;
  const char* suffix;
  const char* failure;
};
// The order is shared: index 0 is 'R', RuleProxy and Mode::Rule. A new entry needs its own case in
// itemOf and actionOf, whose default is the system proxy.
constexpr std::array<Binding, 4> kKeys{{
    {'R', "\tAlt+R", "Alt+R热键注册失败\n"},
    {'G', "\tAlt+G", "Alt+G热键注册失败\n"},
    {'D', "\tAlt+D", "Alt+D热键注册失败\n"},
    {'S', "\tAlt+S", "Alt+S热键注册失败\n"},
}};

std::mutex gMu;
// 0 means not registered.
std::array<int, 4> gIds{0, 0, 0, 0};

MenuItemExPtr itemOf(size_t i) {
  auto& m = Menu();
  switch (i) {
    case 0:
      return m.RuleProxy;
    case 1:
      return m.GlobalProxy;
    case 2:
      return m.DirectProxy;
    default:
      return m.SystemProxy;
  }
}

// Changes only the stored format; the title is redrawn by rerender() at the end of HotKey.
void setSuffix(const MenuItemExPtr& item, const std::string& suffix) {
  if (item && item->I18nConfig && item->I18nConfig->TitleConfig) {
    item->I18nConfig->TitleConfig->Format = suffix;
  }
}

void rerender() {
  auto& m = Menu();
  for (const auto& item : {m.SystemProxy, m.DirectProxy, m.GlobalProxy, m.RuleProxy}) {
    item->SwitchLanguage();
  }
  m.Core->SwitchLanguageWithChildren();
}

std::function<void()> actionOf(size_t i) {
  switch (i) {
    case 0:
      return [] { SetMode(Mode::Rule); };
    case 1:
      return [] { SetMode(Mode::Global); };
    case 2:
      return [] { SetMode(Mode::Direct); };
    default:
      return [] { ToggleSystemProxy(); };
  }
}

}  // namespace

void HotKey(bool on) {
  std::lock_guard lock(gMu);
  if (on) {
    if (common::DisabledCore) {
      setSuffix(Menu().Core, "\tAlt+P");
    }
    std::string failures;
    for (size_t i = 0; i < kKeys.size(); ++i) {
      // The mode keys only write the mode; the refresh loop shows the change.
      auto id = hotkey::Register(hotkey::Alt, kKeys[i].key, actionOf(i));
      if (id) {
        gIds[i] = *id;
        setSuffix(itemOf(i), kKeys[i].suffix);
      } else {
        gIds[i] = 0;
        failures += kKeys[i].failure;
      }
    }
    if (!failures.empty()) {
      notify::PushWithLine(notify::Text("NOTIFY.MESSAGE.TITLE"), failures);
    }
  } else {
    if (common::DisabledCore) {
      setSuffix(Menu().Core, "");
    }
    for (size_t i = 0; i < kKeys.size(); ++i) {
      setSuffix(itemOf(i), "");
      // Skips keys that failed to register, and makes switching off twice harmless.
      if (gIds[i] != 0) {
        hotkey::Unregister(gIds[i]);
        gIds[i] = 0;
      }
    }
  }
  rerender();
}

}  // namespace tray::tray
