/*
 * Passes on the embedded table; nothing is read or parsed here.
 */
#include "static/languages.hpp"

namespace tray::static_ {

std::span<const embedded::File> LoadEmbedLanguages() { return embedded::languages(); }

}  // namespace tray::static_
