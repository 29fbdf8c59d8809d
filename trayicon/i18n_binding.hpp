// What the menu needs of the localisation module: its reference to a localised text and the
// lookup a bound entry is rendered with.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "i18n/i18n.hpp"

namespace tray::trayicon {

using I18nData = i18n::Data;
using I18nDataPtr = std::shared_ptr<i18n::Data>;
using I18nText = i18n::I18nConfig;
using I18nConfigPtr = std::shared_ptr<i18n::I18nConfig>;

// The lookup bound entries are rendered with: the localisation module's, unless a test
// installs its own (none restores it).
using I18nLookup = std::function<std::string(const I18nText&)>;
void SetI18nLookup(I18nLookup lookup);
std::string GetI18nFormatted(const I18nText& text);

}  // namespace tray::trayicon
