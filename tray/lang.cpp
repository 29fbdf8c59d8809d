/*
 * Fills the language submenu and registers the callbacks that run on a language switch.
 */
#include <atomic>

#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "tray/menu.hpp"
#include "tray/ops.hpp"

namespace tray::tray {

void OnLanguageSwitch(std::function<void()> f) {
  // Gives every callback an id of its own, from 1000 up, even when threads register at once.
  static std::atomic<uint32_t> nextId{1000};
  i18n::AddSwitchCallback(i18n::CallbackData{std::move(f), nextId++, false});
}

// One item per language on offer, "Name (tag)", the one in use checked.
void AddLanguageItems(const MenuItemExPtr& parent) {
  auto current = i18n::CurrentLanguage();
  for (const auto& lang : i18n::LoadedLanguages()) {
    std::string title = lang.FullName();
    bool checked = current && current->Tag.String() == lang.Tag.String();
    parent->AddSubMenuItemCheckboxEx(title, title, checked, [lang, title](const MenuItemExPtr& item) {
      log::Infoln("[i18n] switch language to %s", title);
      // A failed switch returns before the setting is saved and the check is moved, so neither
      // names a language that is not in use.
      if (auto st = i18n::SwitchLanguage(lang); !st) {
        log::Errorln("[i18n] switch language to %s failed: %v", title, st.error());
        return;
      }
      config::Set("lang", core::common::value::Value(lang.Tag.String()));
      item->SwitchCheckboxBrother(true);
    });
  }
}

}  // namespace tray::tray
