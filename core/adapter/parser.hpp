// Turns one entry of a proxy list into a ready Proxy: the entry's "type" picks the option
// record and the constructor, the option decoder fills the record, and the adapter is wrapped.
// Every adapter type of the core is registered here.
//
//   auto p = ParseProxy(entry);   // Result<std::shared_ptr<Proxy>>; "missing type",
//                                 // "unsupport proxy type: %s", the decoder's or constructor's error
#pragma once

#include <memory>
#include <string_view>

#include "core/adapter/adapter.hpp"
#include "core/common/value/value.hpp"
#include "core/component/dialer/options.hpp"

namespace core::adapter::outbound {
struct VmessOption;
struct VlessOption;
struct TrojanOption;
}  // namespace core::adapter::outbound

namespace core::adapter {

// The TLS client fingerprint of vmess, vless and trojan entries that name none: the profile's
// "global-client-fingerprint" once a profile that sets it has been parsed (empty at start).
extern component::dialer::AtomicText GlobalClientFingerprint;

// parseProxy with GlobalClientFingerprint.
Result<std::shared_ptr<Proxy>> ParseProxy(const common::value::Mapping& mapping);

// ParseProxy with the global client fingerprint given: vmess, vless and trojan entries that
// name no `client-fingerprint` take it.
Result<std::shared_ptr<Proxy>> parseProxy(const common::value::Mapping& mapping,
                                          std::string_view globalClientFingerprint);

// The records the entries of these types are decoded over: vmess has `http-opts` method "GET"
// and path "/"; all three have the global client fingerprint.
outbound::VmessOption vmessPreset(std::string_view globalClientFingerprint);
outbound::VlessOption vlessPreset(std::string_view globalClientFingerprint);
outbound::TrojanOption trojanPreset(std::string_view globalClientFingerprint);

}  // namespace core::adapter
