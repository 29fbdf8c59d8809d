#include "core/common/convert/ss_methods.hpp"

#include <array>

#include "core/common/base64/base64.hpp"

namespace core::common::convert {
namespace {

constexpr std::array<std::string_view, 3> kNone = {"none", "plain", "dummy"};
constexpr std::array<std::string_view, 15> kKeyed = {"aes-128-ctr",
                                                     "aes-192-ctr",
                                                     "aes-256-ctr",
                                                     "aes-128-cfb",
                                                     "aes-192-cfb",
                                                     "aes-256-cfb",
                                                     "rc4-md5",
                                                     "chacha20-ietf",
                                                     "xchacha20",
                                                     "chacha20",
                                                     "aes-128-gcm",
                                                     "aes-192-gcm",
                                                     "aes-256-gcm",
                                                     "chacha20-ietf-poly1305",
                                                     "xchacha20-ietf-poly1305"};

struct Method2022 {
  std::string_view name;
  size_t keyLength;
};
constexpr std::array<Method2022, 3> k2022 = {{
    {"2022-blake3-aes-128-gcm", 16},
    {"2022-blake3-aes-256-gcm", 32},
    {"2022-blake3-chacha20-poly1305", 32},
}};

template <class Table>
bool contains(const Table& t, std::string_view name) {
  for (auto n : t)
    if (n == name) return true;
  return false;
}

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

bool ShadowsocksMethodAccepts(std::string_view method, std::string_view password) {
  if (contains(kNone, method)) return true;
  if (contains(kKeyed, method)) return !password.empty();
  for (const auto& m : k2022) {
    if (m.name == method) return keysOfLength(password, m.keyLength);
  }
  return false;
}

}  // namespace core::common::convert
