#include <algorithm>
#include <array>

#include "core/transport/shadowsocks/method/method.hpp"

namespace core::transport::shadowsocks::method {
namespace {

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool IsNone(std::string_view name) {
  static constexpr std::array<std::string_view, 3> list = {"none", "plain", "dummy"};
  return in(list, name);
}
bool IsStream(std::string_view name) {
  static constexpr std::array<std::string_view, 10> list = {
      "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",   "aes-128-cfb", "aes-192-cfb",
      "aes-256-cfb", "rc4-md5",     "chacha20-ietf", "xchacha20",   "chacha20"};
  return in(list, name);
}
bool IsAEAD(std::string_view name) {
  static constexpr std::array<std::string_view, 5> list = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"};
  return in(list, name);
}
bool Is2022(std::string_view name) {
  static constexpr std::array<std::string_view, 3> list = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                                           "2022-blake3-chacha20-poly1305"};
  return in(list, name);
}

}  // namespace core::transport::shadowsocks::method
