/*
 * Looks up a Shadowsocks cipher name in a constant table and decides whether a password has the
 * form that cipher needs. The check starts from the lookup's result and branches on the kind,
 * decoding keys for the 2022 kind. The table has static storage, so returned spans and pointers
 * stay valid.
 */
#include "core/common/convert/ss_methods.hpp"

#include <array>

#include "core/common/base64/base64.hpp"

namespace core::common::convert {
namespace {

using K = ShadowsocksKind;
// The size must match the rows: spare entries would have an empty name and kind None, so an empty
// method name would match them.
constexpr std::array<ShadowsocksMethod, 21> kMethods = {{
    {"none", K::None},
    {"plain", K::None},
    {"dummy", K::None},
    {"aes-128-ctr", K::Stream},
    {"aes-192-ctr", K::Stream},
    {"aes-256-ctr", K::Stream},
    {"aes-128-cfb", K::Stream},
    {"aes-192-cfb", K::Stream},
    {"aes-256-cfb", K::Stream},
    {"rc4-md5", K::Stream},
    {"chacha20-ietf", K::Stream},
    {"xchacha20", K::Stream},
    {"chacha20", K::Stream},
    {"aes-128-gcm", K::AEAD},
    {"aes-192-gcm", K::AEAD},
    {"aes-256-gcm", K::AEAD},
    {"chacha20-ietf-poly1305", K::AEAD},
    {"xchacha20-ietf-poly1305", K::AEAD},
    {"2022-blake3-aes-128-gcm", K::Blake2022, 16},
    {"2022-blake3-aes-256-gcm", K::Blake2022, 32},
    {"2022-blake3-chacha20-poly1305", K::Blake2022, 32},
}};

// Two 16-byte keys joined by ":" pass for length 16; a trailing ":" leaves an empty last part,
// which cannot yield 16 bytes and fails.
bool keysOfLength(std::string_view password, size_t length) {
  if (password.empty()) return false;
  while (true) {
    const auto colon = password.find(':');
    auto key = base64::Decode(password.substr(0, colon), base64::StdEncoding);
    if (!key || key->size() != length) return false;
    if (colon == std::string_view::npos) return true;
    password.remove_prefix(colon + 1);
  }
}

}  // namespace

std::span<const ShadowsocksMethod> ShadowsocksMethods() { return kMethods; }

const ShadowsocksMethod* FindShadowsocksMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

bool ShadowsocksMethodAccepts(std::string_view method, std::string_view password) {
  const ShadowsocksMethod* m = FindShadowsocksMethod(method);
  if (!m) return false;
  switch (m->kind) {
    case K::None:
      return true;
    case K::Stream:
    case K::AEAD:
      return !password.empty();
    case K::Blake2022:
      return keysOfLength(password, m->keyLength);
  }
  return false;
}

}  // namespace core::common::convert
