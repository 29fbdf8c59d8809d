// ASCII letter-case helpers for names and keys that are plain ASCII by definition.
//
//   ToLowerASCII("GVISOR") == "gvisor";   EqualFoldASCII("country.MMDB", "Country.mmdb")
#pragma once

#include <string>
#include <string_view>

namespace core::common::utils {

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Equal when compared without regard to ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace core::common::utils
