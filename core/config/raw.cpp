/*
 * Turns YAML text into a RawConfig by writing the keys it finds over a record already filled with
 * defaults. UnmarshalRawConfig parses the text into a value tree and hands it to decodeTop, which
 * walks the field tables and the remaining sections; readField picks a reader by the member's C++
 * type, and a nested record comes back through its decodeSection overload. The readers leave their
 * target alone when the key is absent, which is how defaults survive. The first failure travels up
 * as a Status, and the half-written record is dropped with it.
 */
#include "core/config/raw.hpp"

#include <limits>
#include <type_traits>

#include "core/common/format/format.hpp"
#include "core/common/value/yaml.hpp"
#include "core/config/fields.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/component/process/process.hpp"

namespace core::config {

namespace {

using common::format::Errorf;
using value::Mapping;
using value::Value;

// Decoding errors read like the YAML reader's own: what was found and what the key wants.
Error typeError(std::string_view key, const Value& v, std::string_view want) {
  return Errorf("yaml: cannot unmarshal %s `%s` into %s (key %s)", value::KindName(v.kind()), v.Text(), want, key);
}

// The value of a key that is present and not null; absent and null keep the default.
const Value* present(const Mapping& m, std::string_view key) {
  const Value* v = m.Find(key);
  // Absent and null become the same answer here. The list and name-mapping readers call Find
  // themselves, because for them null means empty and must be told apart from absent.
  if (v == nullptr || v->IsNull()) return nullptr;
  return v;
}

// No text or number is converted: `ipv6: maybe` is an error, and out is written just on success.
Status readBool(const Mapping& m, std::string_view key, bool& out) {
  const Value* v = present(m, key);
  if (v == nullptr) return {};
  if (!v->IsBool()) return Fail(typeError(key, *v, "bool"));
  out = v->AsBool();
  return {};
}

template <class T>
Status readInt(const Mapping& m, std::string_view key, T& out) {
  const Value* v = present(m, key);
  if (v == nullptr) return {};
  if (v->IsInt()) {
    const int64_t i = v->AsInt();
    if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()) &&
        (i >= 0 || std::numeric_limits<T>::is_signed)) {
      out = static_cast<T>(i);
      return {};
    }
  }
  // A value of another kind lands here, such as `port: eighty`. The wanted kind in the message
  // follows T's signedness, so `mtu: -1` for a uint32_t member is reported as wanting uint.
  return Fail(typeError(key, *v, std::numeric_limits<T>::is_signed ? "int" : "uint"));
}

// A scalar of any kind reads as its text; a collection does not.
Result<std::string> scalarText(std::string_view key, const Value& v) {
  if (v.IsSequence() || v.IsMapping()) return Fail(typeError(key, v, "string"));
  // Numbers and booleans are taken by their text, so a port list of [443] yields "443". Null is
  // not refused here either; callers that give null a meaning of its own must test for it first.
  return v.IsString() ? v.AsString() : v.Text();
}

Status readString(const Mapping& m, std::string_view key, std::string& out) {
  const Value* v = present(m, key);
  if (v == nullptr) return {};
  auto text = scalarText(key, *v);
  if (!text) return Fail(text.error());
  out = std::move(*text);
  return {};
}

// A list present (even null) replaces the default whole.
template <class T, class F>
Status readList(const Mapping& m, std::string_view key, std::vector<T>& out, F each) {
  const Value* v = m.Find(key);
  if (v == nullptr) return {};
  // The default goes before the kind and the items are checked, so a failure leaves out empty or
  // partly filled. That is harmless as long as the caller drops the whole record on error, as
  // UnmarshalRawConfig does.
  out.clear();
  if (v->IsNull()) return {};
  if (!v->IsSequence()) return Fail(typeError(key, *v, "list"));
  for (const Value& item : v->AsSequence()) {
    // A fresh value per item, so nothing from one item carries over into the next, and whatever
    // the callback leaves unset has the type's initial value.
    T element{};
    if (auto st = each(item, element); !st) return st;
    out.push_back(std::move(element));
  }
  return {};
}

Status readStrings(const Mapping& m, std::string_view key, std::vector<std::string>& out) {
  return readList(m, key, out, [key](const Value& item, std::string& s) -> Status {
    auto text = scalarText(key, item);
    if (!text) return Fail(text.error());
    s = std::move(*text);
    return {};
  });
}

template <class T>
Status readInts(const Mapping& m, std::string_view key, std::vector<T>& out) {
  return readList(m, key, out, [key](const Value& item, T& i) -> Status {
    // Wrapping the item in a mapping of one key lets readInt do the checks and name the list's key
    // in its error. readInt takes a null as absent, so a null item leaves the element at its
    // initial zero.
    Mapping one{{Value(key), item}};
    return readInt(one, key, i);
  });
}

Status readMappings(const Mapping& m, std::string_view key, std::vector<Mapping>& out) {
  return readList(m, key, out, [key](const Value& item, Mapping& mp) -> Status {
    // A null item is refused here, unlike a null entry under the provider keys, which decodeTop
    // reads as an empty mapping.
    if (!item.IsMapping()) return Fail(typeError(key, item, "map"));
    mp = item.AsMapping();
    return {};
  });
}

// A name-to-value mapping; present (even null) replaces the default.
template <class T, class F>
Status readNamed(const Mapping& m, std::string_view key, std::vector<std::pair<std::string, T>>& out, F each) {
  const Value* v = m.Find(key);
  if (v == nullptr) return {};
  out.clear();
  if (v->IsNull()) return {};
  if (!v->IsMapping()) return Fail(typeError(key, *v, "map"));
  // Entries are appended as the mapping yields them, and a vector of pairs keeps that order where
  // a std::map would sort by name. A key that is a number or boolean is taken by its text.
  for (const auto& [k, item] : v->AsMapping()) {
    auto name = scalarText(key, k);
    if (!name) return Fail(name.error());
    T element{};
    if (auto st = each(item, element); !st) return st;
    out.emplace_back(std::move(*name), std::move(element));
  }
  return {};
}

// A nested section read over its filled record; null or absent keeps the record.
template <class F>
Status readSection(const Mapping& m, std::string_view key, F each) {
  const Value* v = present(m, key);
  if (v == nullptr) return {};
  if (!v->IsMapping()) return Fail(typeError(key, *v, "map"));
  // The callback writes into the live record, so keys the section leaves out keep what was there
  // before.
  return each(v->AsMapping());
}

template <class E>
Status readEnum(const Mapping& m, std::string_view key, E& out) {
  const Value* v = present(m, key);
  if (v == nullptr) return {};
  // The enum types parse themselves from a YAML node, so the value is turned back into one. The
  // error is the type's own text, such as "invalid mode", and does not name the key.
  return out.UnmarshalYAML(value::ToYaml(*v));
}

// Leaves the enclosing function with the failed Status, so it fits just functions that return one.
// The do-while makes it a single statement that takes a semicolon.
#define TRY(expr)                            \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

// The sections that a field table names as one of its rows, each read by its own table.
Status decodeSection(const Mapping& m, RawTun& t);
Status decodeSection(const Mapping& m, RawTuicServer& t);
Status decodeSection(const Mapping& m, EBpf& e);
Status decodeSection(const Mapping& m, RawDNS& d);
Status decodeSection(const Mapping& m, RawFallbackFilter& f);
Status decodeSection(const Mapping& m, RawSniffer& s);
Status decodeSection(const Mapping& m, RawSniffingConfig& c);
Status decodeSection(const Mapping& m, IPTables& t);
Status decodeSection(const Mapping& m, Experimental& e);
Status decodeSection(const Mapping& m, Profile& p);
Status decodeSection(const Mapping& m, RawGeoXUrl& g);
Status decodeSection(const Mapping& m, TLS& t);

// Domain pattern to upstreams: a list, or a single text read as a list of one.
Status readPolicy(const Mapping& m, std::string_view key,
                  std::vector<std::pair<std::string, std::vector<std::string>>>& out) {
  return readNamed(m, key, out, [key](const Value& v, std::vector<std::string>& servers) -> Status {
    if (v.IsSequence()) {
      // The list is wrapped under the same key so that readStrings can check its items and report
      // them with that key.
      Mapping one{{Value(key), v}};
      return readStrings(one, key, servers);
    }
    // Tested ahead of scalarText, which would refuse a mapping too but with the general type
    // error.
    if (v.IsMapping()) return Fail(Error("server format error, must be string or array"));
    auto text = scalarText(key, v);
    if (!text) return Fail(text.error());
    servers = {std::move(*text)};
    return {};
  });
}

// Sniffer name to its entry; a null entry keeps the entry's defaults.
Status readSniffs(const Mapping& m, std::string_view key, std::vector<std::pair<std::string, RawSniffingConfig>>& out) {
  return readNamed(m, key, out, [key](const Value& v, RawSniffingConfig& c) -> Status {
    // The entry stays in the list with no ports and an unset OverrideDest.
    if (v.IsNull()) return {};
    if (!v.IsMapping()) return Fail(typeError(key, v, "map"));
    return decodeSection(v.AsMapping(), c);
  });
}

// True for a vector of integers such as std::vector<uint32_t>, false for a vector of strings.
// readField asks it because the number lists differ in element type and one std::is_same_v test
// could not match them all.
template <class T>
struct isIntList : std::false_type {};
template <class T>
struct isIntList<std::vector<T>> : std::is_integral<T> {};

// One field of a section, by its profile key, read as its member's kind.
template <class T>
Status readField(const Mapping& m, std::string_view key, T& out) {
  // bool has to be tested before the integral branch: it is an integral type as well, and readInt
  // would refuse `true`.
  if constexpr (std::is_same_v<T, bool>) {
    return readBool(m, key, out);
  } else if constexpr (std::is_integral_v<T>) {
    return readInt(m, key, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return readString(m, key, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return readStrings(m, key, out);
  } else if constexpr (isIntList<T>::value) {
    return readInts(m, key, out);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    // Without this exit, an absent or null key would store the local false, and a later reader
    // could no longer tell "not written" from a written false.
    if (present(m, key) == nullptr) return {};
    bool b = false;
    if (auto st = readBool(m, key, b); !st) return st;
    out = b;
    return {};
  } else if constexpr (std::is_same_v<T, decltype(RawDNS::NameServerPolicy)>) {
    // The match is by type alone, and RawConfig::SubRules has this same type. In a field table it
    // would be read as a policy and accept a single text; decodeTop reads it by hand and insists
    // on lists.
    return readPolicy(m, key, out);
  } else if constexpr (std::is_same_v<T, decltype(RawSniffer::Sniff)>) {
    return readSniffs(m, key, out);
  } else if constexpr (requires { decodeSection(m, out); }) {
    // Taken when a decodeSection overload for T is declared above. A new section type needs its
    // declaration there, or it falls through to readEnum.
    return readSection(m, key, [&out](const Mapping& s) { return decodeSection(s, out); });
  } else {
    return readEnum(m, key, out);
  }
}

// Every field of a section's table that a profile holds; the first failure is returned.
template <class Record, class Walk>
Status decodeFields(const Mapping& m, Record& r, Walk walk) {
  Status st;
  // The walk cannot be stopped from inside, so after a failure the remaining rows are visited but
  // skipped, which keeps the first error. A row with an empty profile key is not read from the
  // document.
  walk(r, [&](const FieldKeys& k, auto& member) {
    if (st && !k.profile.empty()) st = readField(m, k.profile, member);
  });
  return st;
}

Status decodeSection(const Mapping& m, RawTun& t) {
  // TunFields takes a callback of whatever type it is given, so it is wrapped in a lambda to be
  // passed on. f is copied, but it captures by reference, so the copies share one Status. The
  // overloads below work alike.
  return decodeFields(m, t, [](RawTun& r, auto f) { TunFields(r, f); });
}

Status decodeSection(const Mapping& m, RawTuicServer& t) {
  return decodeFields(m, t, [](RawTuicServer& r, auto f) { TuicServerFields(r, f); });
}

Status decodeSection(const Mapping& m, EBpf& e) {
  return decodeFields(m, e, [](EBpf& r, auto f) { EBpfFields(r, f); });
}

Status decodeSection(const Mapping& m, RawDNS& d) {
  return decodeFields(m, d, [](RawDNS& r, auto f) { DNSFields(r, f); });
}

Status decodeSection(const Mapping& m, RawFallbackFilter& ff) {
  return decodeFields(m, ff, [](RawFallbackFilter& r, auto f) { FallbackFilterFields(r, f); });
}

Status decodeSection(const Mapping& m, RawSniffer& s) {
  return decodeFields(m, s, [](RawSniffer& r, auto f) { SnifferFields(r, f); });
}

Status decodeSection(const Mapping& m, RawSniffingConfig& c) {
  return decodeFields(m, c, [](RawSniffingConfig& r, auto f) { SniffingConfigFields(r, f); });
}

Status decodeSection(const Mapping& m, IPTables& t) {
  return decodeFields(m, t, [](IPTables& r, auto f) { IPTablesFields(r, f); });
}

Status decodeSection(const Mapping& m, Experimental& e) {
  return decodeFields(m, e, [](Experimental& r, auto f) { ExperimentalFields(r, f); });
}

Status decodeSection(const Mapping& m, Profile& p) {
  return decodeFields(m, p, [](Profile& r, auto f) { ProfileFields(r, f); });
}

Status decodeSection(const Mapping& m, RawGeoXUrl& g) {
  return decodeFields(m, g, [](RawGeoXUrl& r, auto f) { GeoXUrlFields(r, f); });
}

Status decodeSection(const Mapping& m, TLS& t) {
  return decodeFields(m, t, [](TLS& r, auto f) { TLSFields(r, f); });
}

Status decodeTop(const Mapping& m, RawConfig& r) {
  // Reading follows the order of this function, not of the document: a profile with two bad keys
  // reports the one reached first here.
  TRY(decodeFields(m, r, [](RawConfig& c, auto f) { GeneralFields(c, f); }));
  {
    component::process::FindProcessMode mode;
    // Must follow the general fields, which fill the string. An absent key sends the default
    // "strict" through the same check; ALWAYS passes and is stored as "always".
    TRY(mode.Set(r.FindProcessMode));
    r.FindProcessMode = mode.String();  // kept lower-case
  }
  TRY(readList(m, "tunnels", r.Tunnels, [](const Value& v, listener::config::Tunnel& t) -> Status {
    auto parsed = listener::config::TunnelFromYAML(value::ToYaml(v));
    if (!parsed) return Fail(parsed.error());
    t = std::move(*parsed);
    return {};
  }));
  TRY(readField(m, "sniffer", r.Sniffer));
  const auto optionMapping = [](std::string_view key) {
    // key is a view captured by value; it stays valid because the callers pass string literals.
    return [key](const Value& v, Mapping& out) -> Status {
      if (v.IsNull()) return {};
      if (!v.IsMapping()) return Fail(typeError(key, v, "map"));
      out = v.AsMapping();
      return {};
    };
  };
  TRY(readNamed(m, "proxy-providers", r.ProxyProvider, optionMapping("proxy-providers")));
  TRY(readNamed(m, "rule-providers", r.RuleProvider, optionMapping("rule-providers")));
  TRY(readNamed(m, "hosts", r.Hosts, [](const Value& v, std::string& out) -> Status {
    auto text = scalarText("hosts", v);
    if (!text) return Fail(text.error());
    out = std::move(*text);
    return {};
  }));
  TRY(readField(m, "dns", r.DNS));
  TRY(readField(m, "iptables", r.IPTables));
  TRY(readField(m, "experimental", r.Experimental));
  TRY(readField(m, "profile", r.Profile));
  TRY(readField(m, "geox-url", r.GeoXUrl));
  // Proxies and groups are kept as plain mappings. Here they just have to be mappings; a missing
  // name, for instance, is found later by parseProxies.
  TRY(readMappings(m, "proxies", r.Proxy));
  TRY(readMappings(m, "proxy-groups", r.ProxyGroup));
  TRY(readStrings(m, "rules", r.Rule));
  TRY(readNamed(m, "sub-rules", r.SubRules, [](const Value& v, std::vector<std::string>& out) -> Status {
    // Same wrapping as in readPolicy. An error in one named list therefore names sub-rules as its
    // key, not the list.
    Mapping one{{Value("sub-rules"), v}};
    return readStrings(one, "sub-rules", out);
  }));
  TRY(readField(m, "tls", r.TLS));
  TRY(readMappings(m, "listeners", r.Listeners));
  return {};
}

#undef TRY

}  // namespace

RawConfig DefaultRawConfig() {
  RawConfig r;
  // Read at the moment of the call, so the default follows the process's current setting and
  // replaces the record's own false.
  r.GeodataMode = component::geodata::GeodataMode.load();
  return r;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view document) {
  RawConfig r = DefaultRawConfig();
  auto tree = value::FromYamlText(document);
  if (!tree) return Fail(tree.error());
  // Text without content, a document of comments and a lone `~` all end here with the defaults
  // untouched.
  if (tree->IsNull()) return r;
  // A top-level list such as `- a` is refused, with "document" standing in for the key in the
  // message.
  if (!tree->IsMapping()) return Fail(typeError("document", *tree, "map"));
  if (auto st = decodeTop(tree->AsMapping(), r); !st) return Fail(st.error());
  return r;
}

}  // namespace core::config
