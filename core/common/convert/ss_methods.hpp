// Which cipher and password the Shadowsocks methods accept, for reading ss links. A
// stand-in for the Shadowsocks subsystem's own method registry, with the same names.
#pragma once

#include <string_view>

namespace core::common::convert {

// The method names are exact and lower case. "none", "plain" and "dummy" take any password;
// stream and AEAD methods need a non-empty one; the 2022 methods need one or more keys in
// padded standard base64 separated by ":", each of the method's key length.
bool ShadowsocksMethodAccepts(std::string_view method, std::string_view password);

}  // namespace core::common::convert
