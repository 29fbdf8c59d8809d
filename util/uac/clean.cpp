/*
 * Trims before unquoting, so that surrounding quotes are outermost when UnescapeArgQuote looks for
 * them; blanks inside the quotes stay.
 */
#include "util/uac/clean.hpp"

#include "util/string/string.hpp"

namespace tray::util::uac {

std::string CleanValue(std::string_view value) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = value.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For two blanks, "a b" in quotes and one blank, b is 2 and the last index 6, so 5 characters
  // are passed on.
  return util::string::UnescapeArgQuote(value.substr(b, value.find_last_not_of(kSpace) - b + 1));
}

}  // namespace tray::util::uac
