/*
 * Tells which family a method name belongs to by looking it up in the shared Shadowsocks method
 * table; the four predicates differ in the kind they compare, and a name the table lacks makes
 * them all false.
 */
#include "core/common/convert/ss_methods.hpp"
#include "core/transport/shadowsocks/method/method.hpp"

namespace core::transport::shadowsocks::method {
namespace {

using common::convert::ShadowsocksKind;

bool is(std::string_view name, ShadowsocksKind kind) {
  const auto* m = common::convert::FindShadowsocksMethod(name);
  return m && m->kind == kind;
}

}  // namespace

bool IsNone(std::string_view name) { return is(name, ShadowsocksKind::None); }
bool IsStream(std::string_view name) { return is(name, ShadowsocksKind::Stream); }
bool IsAEAD(std::string_view name) { return is(name, ShadowsocksKind::AEAD); }
bool Is2022(std::string_view name) { return is(name, ShadowsocksKind::Blake2022); }

}  // namespace core::transport::shadowsocks::method
