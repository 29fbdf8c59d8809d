/*
 * Fetches localised texts by message id; Milliseconds hands its number to the template as the
 * value "ms".
 */
#include "notify/text.hpp"

#include "i18n/i18n.hpp"

namespace tray::notify {

std::string Text(std::string_view id) { return i18n::Localize("", id, nullptr, 0); }

std::string Milliseconds(int ms) {
  i18n::TemplateData data{{"ms", core::common::value::Value(static_cast<int64_t>(ms))}};
  return i18n::Localize("", "UTIL.DATETIME.SHORT.MILLI_SECONDS", &data, 0);
}

}  // namespace tray::notify
