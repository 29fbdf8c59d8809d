// Localised texts of the actions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tray::util::uac {

// The text of the message id in the current language with its template data (key, text), or
// defaultText (with the data filled in) when the language has none.
std::string Tr(std::string_view defaultText, std::string_view id,
               const std::vector<std::pair<std::string, std::string>>& data = {});

}  // namespace tray::util::uac
