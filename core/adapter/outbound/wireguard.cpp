/*
 * Checks a WireGuard entry step by step and returns an error on every path, so no adapter is ever
 * built. The first check that fails decides the message; an entry that passes them all gets the
 * platform error at the end. The helpers report only success or failure and drop the parsed
 * values.
 */
#include "core/adapter/outbound/wireguard.hpp"

#include "core/common/base64/base64.hpp"
#include "core/common/format/format.hpp"
#include "core/component/trie/ipcidr_trie.hpp"

namespace core::adapter::outbound {
namespace {

namespace base64 = common::base64;

// A local address as a prefix; without a length it stands for the single address.
Status parseLocalPrefix(const std::string& text, std::string_view singleLength, std::string_view what) {
  std::string prefix = text;
  if (prefix.find('/') == std::string::npos) prefix += singleLength;
  auto p = component::trie::ParseCIDR(prefix);
  if (!p) return Fail(Errorf("%s address parse error: %s", what, p.error().Message()));
  return {};
}

Status decodeKey(const std::string& key, std::string_view what) {
  auto b = base64::Decode(key, base64::StdEncoding);
  if (!b) return Fail(Errorf("decode %s: %s", what, b.error().Message()));
  return {};
}

}  // namespace

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option) {
  // Zero or exactly three bytes pass.
  if (!option.Reserved.empty() && option.Reserved.size() != 3) {
    return Fail(Errorf("invalid reserved value, required 3 bytes, got %d", option.Reserved.size()));
  }

  // One address family is enough; whichever is given is checked below.
  if (option.Ip.empty() && option.Ipv6.empty()) return Fail(Error("missing local address"));
  if (!option.Ip.empty()) {
    if (auto st = parseLocalPrefix(option.Ip, "/32", "ip"); !st) return Fail(st.error());
  }
  if (!option.Ipv6.empty()) {
    if (auto st = parseLocalPrefix(option.Ipv6, "/128", "ipv6"); !st) return Fail(st.error());
  }

  if (auto st = decodeKey(option.PrivateKey, "private key"); !st) return Fail(st.error());
  if (auto st = decodeKey(option.PublicKey, "peer public key"); !st) return Fail(st.error());
  // The pre-shared key is optional, so it is decoded only when present, unlike the two keys above.
  if (!option.PreSharedKey.empty()) {
    if (auto st = decodeKey(option.PreSharedKey, "pre shared key"); !st) return Fail(st.error());
  }

  // The device would run on a user-space network stack, which this platform does not offer.
  return Fail(Error("create WireGuard device: no user-space network stack is available on this platform"));
}

}  // namespace core::adapter::outbound
