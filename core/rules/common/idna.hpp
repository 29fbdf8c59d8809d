// Domain names between their Unicode and ASCII forms, label by label: a label that is not
// plain ASCII becomes "xn--" and its Punycode (RFC 3492); nothing else is mapped or checked.
//
//   ToASCII("bücher.example") == "xn--bcher-kva.example";
//   ToUnicode("xn--bcher-kva.example") == "bücher.example";
#pragma once

#include <string>
#include <string_view>

namespace core::rules::common {

// Labels that cannot be encoded are kept as written.
std::string ToASCII(std::string_view domain);
// Labels that do not decode are kept as written.
std::string ToUnicode(std::string_view domain);

}  // namespace core::rules::common
