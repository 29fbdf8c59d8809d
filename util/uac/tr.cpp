#include "util/uac/tr.hpp"

#include "i18n/i18n.hpp"

namespace tray::util::uac {

std::string Tr(std::string_view defaultText, std::string_view id,
               const std::vector<std::pair<std::string, std::string>>& data) {
  i18n::TemplateData values;
  for (const auto& [k, v] : data) values.emplace(k, core::common::value::Value(v));
  // Before the languages are loaded (or in a test) the English text stands, with its data.
  if (!i18n::CurrentLanguage()) {
    auto filled = i18n::ExecuteTemplate(defaultText, &values);
    return filled ? *filled : std::string(defaultText);
  }
  return i18n::Localize(defaultText, id, data.empty() ? nullptr : &values, 0);
}

}  // namespace tray::util::uac
