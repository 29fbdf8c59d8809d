// What the menu needs of the localisation module: a reference to a localised text and its lookup.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tray::trayicon {

// Template data of a lookup, owned by the localisation module.
struct I18nData;
using I18nDataPtr = std::shared_ptr<I18nData>;

// A localised text: message id, format and template data.
struct I18nText {
  std::string Id;
  std::string Format;
  I18nDataPtr Data;
};
using I18nConfigPtr = std::shared_ptr<I18nText>;

// The lookup the menu renders a bound text with; the tray installs the localisation module's.
using I18nLookup = std::function<std::string(const I18nText&)>;
void SetI18nLookup(I18nLookup lookup);
std::string GetI18nFormatted(const I18nText& text);

}  // namespace tray::trayicon
