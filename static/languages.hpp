// The language files carried inside the program, under the folder "lang".
//
//   for (const auto& f : static_::LoadEmbedLanguages()) use(f.path, f.bytes);  // "lang/en.lang", ...
#pragma once

#include <span>

#include "embedded/languages.hpp"

namespace tray::static_ {

// The carried language files in name order: en, zh-Hans, zh-Hant. Their bytes live as long as
// the program.
std::span<const embedded::File> LoadEmbedLanguages();

}  // namespace tray::static_
