// The Shadowsocks method names, once: the Shadowsocks transport's registry answers from this
// table, and reading ss links checks a cipher and password against it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace core::common::convert {

enum class ShadowsocksKind { None, Stream, AEAD, Blake2022 };

struct ShadowsocksMethod {
  std::string_view name;  // exact and lower case
  ShadowsocksKind kind;
  size_t keyLength = 0;  // the 2022 methods: the length of each base64 key of the password
};

// Every method, by kind: "none" and its two other names, the stream ciphers, the AEAD ciphers
// and the 2022 methods.
std::span<const ShadowsocksMethod> ShadowsocksMethods();
// The method of that exact name; null for any other.
const ShadowsocksMethod* FindShadowsocksMethod(std::string_view name);

// The none methods take any password; stream and AEAD methods need a non-empty one; the 2022
// methods need one or more keys in padded standard base64 separated by ":", each of the
// method's key length.
bool ShadowsocksMethodAccepts(std::string_view method, std::string_view password);

}  // namespace core::common::convert
