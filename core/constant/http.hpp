// An HTTP version named by its application-protocol identifier.
//
//   std::vector<HTTPVersion> alpn{HTTPVersion(HTTPVersion11), HTTPVersion(HTTPVersion2)};
#pragma once

#include <string>
#include <string_view>

namespace core::constant {

using HTTPVersion = std::string;

inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

}  // namespace core::constant
