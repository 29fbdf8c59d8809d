/*
 * Builds a proxy from one decoded mapping. The text under "type" selects a starting option record
 * and a constructor, the decoder writes the entry's keys over that record, and the constructor's
 * adapter is wrapped by NewProxy. A failure at any step before the wrapping returns at once with
 * its own message. The global client fingerprint reaches the vmess, vless and trojan records
 * twice: in the preset, and again after decoding if the field is empty.
 */
#include "core/adapter/parser.hpp"

#include "core/adapter/outbound/http.hpp"
#include "core/adapter/outbound/hysteria.hpp"
#include "core/adapter/outbound/shadowsocks.hpp"
#include "core/adapter/outbound/shadowsocksr.hpp"
#include "core/adapter/outbound/snell.hpp"
#include "core/adapter/outbound/socks5.hpp"
#include "core/adapter/outbound/trojan.hpp"
#include "core/adapter/outbound/tuic.hpp"
#include "core/adapter/outbound/vless.hpp"
#include "core/adapter/outbound/vmess.hpp"
#include "core/adapter/outbound/wireguard.hpp"
#include "core/common/format/format.hpp"
#include "core/common/structure/structure.hpp"

namespace core::adapter {
namespace {

namespace outbound = adapter::outbound;
namespace structure = common::structure;
namespace value = common::value;

// Decodes the entry over the preset record and builds the adapter from it. A record with a
// client fingerprint that the entry leaves empty (missing, or set to the empty text) takes
// fingerprint, the global one.
template <class Option, class Adapter>
Result<constant::ProxyAdapterPtr> build(const structure::Decoder& decoder, const value::Mapping& mapping, Option option,
                                        Result<std::shared_ptr<Adapter>> (*construct)(const Option&),
                                        std::string_view fingerprint = {}) {
  // Decoding writes into the preset passed by value, so a key the entry leaves out keeps its
  // preset value, and the next entry starts from a fresh record.
  if (auto st = decoder.Decode(mapping, &option); !st) return Fail(st.error());
  // Tested at compile time, so that one template serves both the records with this field and those
  // without it.
  if constexpr (requires { option.ClientFingerprint; }) {
    // This has to follow the decoding: with the preset "chrome", an entry that sets the key to the
    // empty text overwrites it, and this line puts "chrome" back. If the global one is empty too,
    // the field stays empty.
    if (option.ClientFingerprint.empty()) option.ClientFingerprint = std::string(fingerprint);
  }
  auto adapter = construct(option);
  if (!adapter) return Fail(adapter.error());
  return constant::ProxyAdapterPtr(std::move(*adapter));
}

// The type is compared exactly, including case and spaces, so "HTTP" or " ss" falls through to the
// error at the end. A new type needs a line here that pairs its record with the constructor taking
// that same record.
Result<constant::ProxyAdapterPtr> buildAdapter(const std::string& type, const structure::Decoder& decoder,
                                               const value::Mapping& mapping, std::string_view fingerprint) {
  if (type == "ss") return build(decoder, mapping, outbound::ShadowSocksOption{}, &outbound::NewShadowSocks);
  if (type == "ssr") return build(decoder, mapping, outbound::ShadowSocksROption{}, &outbound::NewShadowSocksR);
  if (type == "socks5") return build(decoder, mapping, outbound::Socks5Option{}, &outbound::NewSocks5);
  if (type == "http") return build(decoder, mapping, outbound::HttpOption{}, &outbound::NewHttp);
  if (type == "vmess") return build(decoder, mapping, vmessPreset(fingerprint), &outbound::NewVmess, fingerprint);
  if (type == "vless") return build(decoder, mapping, vlessPreset(fingerprint), &outbound::NewVless, fingerprint);
  if (type == "snell") return build(decoder, mapping, outbound::SnellOption{}, &outbound::NewSnell);
  if (type == "trojan") return build(decoder, mapping, trojanPreset(fingerprint), &outbound::NewTrojan, fingerprint);
  if (type == "hysteria") return build(decoder, mapping, outbound::HysteriaOption{}, &outbound::NewHysteria);
  if (type == "wireguard") return build(decoder, mapping, outbound::WireGuardOption{}, &outbound::NewWireGuard);
  if (type == "tuic") return build(decoder, mapping, outbound::TuicOption{}, &outbound::NewTuic);
  return Fail(Errorf("unsupport proxy type: %s", type));
}

}  // namespace

outbound::VmessOption vmessPreset(std::string_view globalClientFingerprint) {
  outbound::VmessOption option;
  // These hold for an entry without `http-opts`, and also for one that sets only some of its keys:
  // giving just a path keeps "GET".
  option.HTTPOpts.Method = "GET";
  option.HTTPOpts.Path = {"/"};
  option.ClientFingerprint = globalClientFingerprint;
  return option;
}

outbound::VlessOption vlessPreset(std::string_view globalClientFingerprint) {
  outbound::VlessOption option;
  option.ClientFingerprint = globalClientFingerprint;
  return option;
}

outbound::TrojanOption trojanPreset(std::string_view globalClientFingerprint) {
  outbound::TrojanOption option;
  option.ClientFingerprint = globalClientFingerprint;
  return option;
}

Result<std::shared_ptr<Proxy>> parseProxy(const value::Mapping& mapping, std::string_view globalClientFingerprint) {
  const auto decoder = structure::NewDecoder(structure::ProxyOption());
  const value::Value* type = mapping.Find("type");
  // The type is checked before anything is decoded, so an entry with several mistakes reports this
  // one first. A number or a list under "type" counts as missing.
  if (!type || !type->IsString()) return Fail(Error("missing type"));
  auto adapter = buildAdapter(type->AsString(), decoder, mapping, globalClientFingerprint);
  if (!adapter) return Fail(adapter.error());
  return NewProxy(std::move(*adapter));
}

component::dialer::AtomicText GlobalClientFingerprint;

Result<std::shared_ptr<Proxy>> ParseProxy(const value::Mapping& mapping) {
  // The global is read anew for each entry, so a change applies to entries parsed afterwards. The
  // records take their own copy of the text.
  return parseProxy(mapping, GlobalClientFingerprint.Load());
}

}  // namespace core::adapter
