// Text helpers of the tray.
//
//   toCamelCase("Lang", false) == "lang"
//   UnescapeArgQuote(R"("C:\\a \"b\"")") == R"(C:\\a "b")"
#pragma once

#include <string>
#include <string_view>

namespace tray::util::string {

// The text with its first character upper-cased (upper true) or lower-cased; "" stays "".
std::string toCamelCase(std::string_view text, bool upper);

// One command-line value unescaped and unquoted: every \" becomes ", then one pair of
// surrounding double quotes is removed. A lone " gives the empty text.
std::string UnescapeArgQuote(std::string_view value);

}  // namespace tray::util::string
