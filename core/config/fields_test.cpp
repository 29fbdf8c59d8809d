// The section field tables: every record of a section walks the same fields under the same keys,
// a profile is read under the profile's spellings only, JSON out follows the table, and PATCH
// sets what the table lets it.
#include "core/config/fields.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/config/general.hpp"
#include "core/config/patch.hpp"
#include "core/common/structure/structure.hpp"
#include "core/common/value/yaml.hpp"
#include "core/config/raw.hpp"
#include "core/listener/config/records.hpp"
#include "core/listener/inbound/options.hpp"
#include "testing/field_values.hpp"

namespace core::config {
namespace {

// Walks a default-built record and turns each table entry into the text "profile|api", with "|not
// patched" added when PATCH may not set it. Entries come out in table order, so comparing two
// results checks order as well as spelling. A field the profile cannot set has an empty first
// half, as in "|sniffing".
template <class Record, class Walk>
std::vector<std::string> keysOf(Walk walk) {
  Record r;
  std::vector<std::string> keys;
  // The member is taken as auto& because the table hands over fields of many types; only the keys
  // matter here, so its value is ignored.
  walk(r, [&](const FieldKeys& k, auto&) {
    keys.push_back(std::string(k.profile) + "|" + std::string(k.api) + (k.patched ? "" : "|not patched"));
  });
  return keys;
}

TEST(SectionFields, EveryRecordOfASectionHasEveryFieldUnderOneSpelling) {
  // The generic lambdas let one walk be passed as an ordinary argument and still be applied to
  // every record type of the section.
  auto tun = [](auto& r, auto f) { TunFields(r, f); };
  auto tuic = [](auto& r, auto f) { TuicServerFields(r, f); };
  const auto general = keysOf<Tun>(tun);
  EXPECT_EQ(keysOf<listener::config::Tun>(tun), general);
  // The profile's section has no IPv4 device addresses; otherwise the same fields in order.
  auto profile = keysOf<RawTun>(tun);
  auto withoutInet4 = general;
  // The entry is removed by its full text. If the table gave this field a profile key or let PATCH
  // set it, the text would no longer match, nothing would be erased, and the comparison below
  // would fail.
  std::erase(withoutInet4, "|inet4-address|not patched");
  EXPECT_EQ(profile, withoutInet4);
  EXPECT_EQ(keysOf<TuicServer>(tuic), keysOf<RawTuicServer>(tuic));
  EXPECT_EQ(keysOf<listener::config::TuicServer>(tuic), keysOf<RawTuicServer>(tuic));

  // A controller key is hyphenated; the profile's is the same key, or the same with
  // underscores where stored profiles spell it so.
  for (const auto& keys : {general, keysOf<TuicServer>(tuic)}) {
    for (const auto& k : keys) {
      const auto bar = k.find('|');
      // For "|inet4-address|not patched" the bars are at 0 and 14, so the profile half is empty
      // and the api half is the 13 characters between them. For an entry with no marker, such as
      // "a|b", the second find gives npos; the count is then huge and substr stops at the end of
      // the text, leaving "b".
      std::string p = k.substr(0, bar), api = k.substr(bar + 1, k.find('|', bar + 1) - bar - 1);
      EXPECT_EQ(api.find('_'), std::string::npos) << k;
      std::replace(p.begin(), p.end(), '_', '-');
      // An empty profile half is accepted because it marks a field the profile has no key for;
      // otherwise the two spellings may differ in underscores and hyphens only.
      EXPECT_TRUE(p.empty() || p == api) << k;
    }
  }
}

TEST(SectionFields, AProfileIsReadUnderItsOwnSpellings) {
  // Both spellings of the IPv4 route key are given with different prefixes, so the result shows
  // which one was read. inet4-address has no member in the profile's record, and its presence must
  // not make the read fail.
  auto r = UnmarshalRawConfig(
      "tun:\n"
      "  enable: true\n"
      "  stack: system\n"
      "  mtu: 9000\n"
      "  inet4_route_address: [10.0.0.0/8]\n"
      "  inet4-route-address: [192.0.2.0/24]\n"
      "  inet6_route_address: ['fd00::/8']\n"
      "  inet4-address: [198.18.0.1/30]\n"
      "  include-uid: [1000]\n"
      "tuic-server:\n"
      "  enable: true\n"
      "  max-idle-time: 20000\n"
      "  alpn: [h3, h3-29]\n");
  // ASSERT rather than EXPECT, because the lines below dereference the result. The error text is
  // only evaluated when the check fails.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Tun.Enable);
  EXPECT_EQ(r->Tun.Stack.String(), "System");
  EXPECT_EQ(r->Tun.MTU, 9000u);
  EXPECT_EQ(r->Tun.Inet4RouteAddress, std::vector<std::string>{"10.0.0.0/8"}) << "the hyphenated spelling is not read";
  EXPECT_EQ(r->Tun.Inet6RouteAddress, std::vector<std::string>{"fd00::/8"});
  // Braces make this a list holding the single value 1000; parentheses would make a vector of a
  // thousand zeros.
  EXPECT_EQ(r->Tun.IncludeUID, std::vector<uint32_t>{1000});
  EXPECT_TRUE(r->Tun.AutoRoute) << "the profile's default";
  EXPECT_EQ(r->TuicServer.MaxIdleTime, 20000);
  EXPECT_EQ(r->TuicServer.AuthenticationTimeout, 1000) << "the profile's default";
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma in the list would otherwise split the macro's arguments.
  EXPECT_EQ(r->TuicServer.ALPN, (std::vector<std::string>{"h3", "h3-29"}));

  // A wrong kind names the profile's key.
  auto bad = UnmarshalRawConfig("tun:\n  inet4_route_address: {a: 1}\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("inet4_route_address"), std::string::npos) << bad.error().Message();
}

// Sets every field of a record that a table names to a value unlike the default.
template <class Record, class Walk>
void setEveryField(Record& r, Walk walk) {
  // Each value has to move away from its default, or a copy that skipped a field would still
  // compare equal and go unnoticed.
  walk(r, [](const FieldKeys&, auto& member) { testing_support::ChangeField(member); });
}

// The fields with the same keys in both records hold the same values; returns how many matched.
template <class A, class B, class Walk>
size_t expectSameFields(const A& a, const B& b, Walk walk) {
  // Walks b once for every field of a and pairs fields by their api key. The count matters as much
  // as the comparisons: with no pairs found nothing would be compared, so callers check it against
  // the number of fields they expect.
  size_t matched = 0;
  walk(a, [&](const FieldKeys& ka, const auto& va) {
    walk(b, [&](const FieldKeys& kb, const auto& vb) {
      // The inner lambda is compiled for every pair of member types, and many of those cannot be
      // compared, so the test has to be if constexpr. Two fields with one key but different types
      // are not counted, which shows up as a short total in the caller.
      if constexpr (std::is_same_v<std::decay_t<decltype(va)>, std::decay_t<decltype(vb)>>) {
        if (ka.api == kb.api) {
          ++matched;
          EXPECT_TRUE(va == vb) << ka.api;
        }
      }
    });
  });
  return matched;
}

TEST(SectionFields, ACopyBetweenRecordsOfASectionCarriesEveryField) {
  auto tuic = [](auto& r, auto f) { TuicServerFields(r, f); };
  RawTuicServer rawTuic;
  setEveryField(rawTuic, tuic);
  const TuicServer general = TuicServerFromRaw(rawTuic);
  // The expected total is the field count of the raw record, so a field that has no counterpart of
  // the same type in the general record fails here even though no value was compared.
  EXPECT_EQ(expectSameFields(rawTuic, general, tuic), keysOf<RawTuicServer>(tuic).size());

  auto tun = [](auto& r, auto f) { TunFields(r, f); };
  RawTun rawTun;
  setEveryField(rawTun, tun);
  Tun out;
  listener::config::CopyFields(rawTun, out, tun);
  // The total is taken from RawTun, the smaller record: the target's Inet4Address has no partner
  // in the source and so adds nothing to the count.
  EXPECT_EQ(expectSameFields(rawTun, out, tun), keysOf<RawTun>(tun).size());
  EXPECT_TRUE(out.Inet4Address.empty()) << "a field the source does not hold keeps the target's value";
}

TEST(SectionFields, JsonOutWritesWhatTheTableSays) {
  Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  t.AutoRoute = true;
  t.MTU = 1500;
  t.Inet4Address = {"198.18.0.1/30"};
  t.Inet4RouteAddress = {"10.0.0.0/8"};
  t.StrictRoute = false;  // off: left out
  t.UDPTimeout = 30;
  // The text is compared whole, so key order counts too. An empty device, an empty dns-hijack (as
  // null) and a false auto-detect-interface are written, while strict-route and the unset UID and
  // package lists are left out. Which zero values appear is therefore decided per field, not by
  // one rule for the record.
  EXPECT_EQ(boost::json::serialize(TunJSON(t)),
            R"({"enable":true,"device":"","stack":"System","dns-hijack":null,"auto-route":true,)"
            R"("auto-detect-interface":false,"mtu":1500,"inet4-address":["198.18.0.1/30"],)"
            R"("inet4-route-address":["10.0.0.0/8"],"udp-timeout":30})");
  TuicServer s;
  s.Token = {"t"};
  s.CongestionController = "bbr";
  // The idle time, the authentication timeout, ALPN and the relay packet size are zero or empty
  // here and do not appear, whereas listen, certificate and private-key are written even when
  // empty.
  EXPECT_EQ(boost::json::serialize(TuicServerJSON(s)),
            R"({"enable":false,"listen":"","token":["t"],"certificate":"","private-key":"",)"
            R"("congestion-controller":"bbr"})");
}

// A named listener's record is read under its table's keys and written under its members' names,
// both from the one field table beside the record.
template <class O>
O decodeOption(std::string_view yaml, O o = {}) {
  // Parses the YAML, then decodes its mapping into o, which starts as the option's defaults unless
  // the caller passes another value. Members whose keys are missing from the YAML are expected to
  // keep what o held.
  auto v = common::value::FromYamlText(yaml);
  // ASSERT macros return without a value, so they cannot be used in a helper that returns one; the
  // checks here are EXPECT.
  EXPECT_TRUE(v) << yaml;
  auto st = common::structure::NewDecoder(common::structure::InboundOption()).Decode(v->AsMapping(), &o);
  EXPECT_TRUE(st) << yaml << ": " << (st ? "" : st.error().Message());
  return o;
}

TEST(ListenerOptionFields, TheJsonFormNamesEveryFieldTheEntryReads) {
  namespace in = listener::inbound;
  auto tuic = decodeOption<in::TuicOption>(
      "{name: t, listen: 127.0.0.1, port: 8443, token: [a, b], certificate: c.pem, private-key: k.pem}");
  // The last five values include defaults the YAML never mentions, such as 15000 and 1500, so this
  // form writes the option's complete state. Its keys are the member names, not the hyphenated
  // keys used for reading.
  EXPECT_EQ(boost::json::serialize(in::ToJSON(tuic)),
            R"({"NameStr":"t","Listen":"127.0.0.1","Port":8443,"SpecialRules":"","SpecialProxy":"",)"
            R"("Token":["a","b"],"Certificate":"c.pem","PrivateKey":"k.pem","CongestionController":"bbr",)"
            R"("MaxIdleTime":15000,"AuthenticationTimeout":1000,"ALPN":["h3"],"MaxUdpRelayPacketSize":1500})");

  auto vmess = decodeOption<in::VmessOption>("{port: 1, rule: r1, users: [{username: u, uuid: id, alterId: 2}]}");
  // The nested user record follows the same pattern: alterId is read from the entry and written as
  // AlterID, and rule ends up in SpecialRules.
  EXPECT_EQ(boost::json::serialize(in::ToJSON(vmess)),
            R"({"NameStr":"","Listen":"","Port":1,"SpecialRules":"r1","SpecialProxy":"",)"
            R"("Users":[{"Username":"u","UUID":"id","AlterID":2}]})");
  EXPECT_EQ(boost::json::serialize(in::ToJSON(in::VmessOption{}).at("Users")), "null") << "an empty list is null";

  // Underscore and hyphen spellings read the same member.
  auto tun = decodeOption<in::TunOption>(
      "{stack: system, mtu: 9000, inet4_address: [198.18.0.1/30], inet6-address: ['fd00::1/126'], strict_route: true,"
      " include_uid: [1000], udp_timeout: 30}");
  const auto tj = in::ToJSON(tun);
  // Unlike TunJSON, this form leaves nothing out: unset lists appear as null and unset flags as
  // false. The stack is printed as the text that was given, "system", where the config record
  // prints "System".
  EXPECT_EQ(boost::json::serialize(tj),
            R"({"NameStr":"","Listen":"","Port":0,"SpecialRules":"","SpecialProxy":"","Device":"","Stack":"system",)"
            R"("DNSHijack":["0.0.0.0:53"],"AutoRoute":false,"AutoDetectInterface":false,"MTU":9000,)"
            R"("Inet4Address":["198.18.0.1/30"],"Inet6Address":["fd00::1/126"],"StrictRoute":true,)"
            R"("Inet4RouteAddress":null,"Inet6RouteAddress":null,"IncludeUID":[1000],"IncludeUIDRange":null,)"
            R"("ExcludeUID":null,"ExcludeUIDRange":null,"IncludeAndroidUser":null,"IncludePackage":null,)"
            R"("ExcludePackage":null,"EndpointIndependentNat":false,"UDPTimeout":30})");

  struct Row {
    boost::json::object json;
    std::vector<std::string> own;  // the keys after the base's five
  };
  // HTTP and redir add no keys of their own, so their lists are empty and only the five base keys
  // are expected.
  for (const Row& r :
       {Row{in::ToJSON(in::HTTPOption{}), {}}, Row{in::ToJSON(in::RedirOption{}), {}},
        Row{in::ToJSON(in::MixedOption{}), {"UDP"}}, Row{in::ToJSON(in::SocksOption{}), {"UDP"}},
        Row{in::ToJSON(in::TProxyOption{}), {"UDP"}}, Row{in::ToJSON(in::ShadowSocksOption{}), {"Password", "Cipher"}},
        Row{in::ToJSON(in::TunnelOption{}), {"Network", "Target"}}}) {
    std::vector<std::string> keys;
    // The keys are collected in the order the object holds them, so the comparison also requires
    // the base's keys to come first and the option's own keys to follow in table order.
    for (const auto& e : r.json) keys.emplace_back(e.key());
    auto want = std::vector<std::string>{"NameStr", "Listen", "Port", "SpecialRules", "SpecialProxy"};
    want.insert(want.end(), r.own.begin(), r.own.end());
    EXPECT_EQ(keys, want);
  }
}

// The sections only a profile holds: each table's keys as stored profiles spell them, and a
// document that sets every key of a section reaches every member.
template <class Record, class Walk>
std::vector<std::string> profileKeys(Walk walk) {
  std::vector<std::string> keys;
  // Keeps what stands before the first bar, so "a|b" becomes "a" and a field without a profile key
  // becomes an empty string.
  for (const auto& k : keysOf<Record>(walk)) keys.push_back(k.substr(0, k.find('|')));
  return keys;
}

// A YAML value unlike the member's default, for a key of a section table.
template <class T>
std::string otherValue(const T& v) {
  // The branch is picked from the member's type at compile time. A bool is flipped from the value
  // passed in, so a default of true yields "false"; the other branches return fixed text and rely
  // on the default being something else.
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "false" : "true";
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    // A set false differs from an empty optional, so this counts as a change when the default is
    // unset.
    return "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "other";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "[other]";
  } else if constexpr (std::is_same_v<T, constant::DNSMode>) {
    return "fake-ip";
  } else if constexpr (std::is_same_v<T, decltype(RawDNS::NameServerPolicy)>) {
    return "{'+.lan': 10.0.0.1}";
  } else if constexpr (std::is_same_v<T, decltype(RawSniffer::Sniff)>) {
    return "{tls: {ports: [443]}}";
  } else {
    // Every type without a branch above lands here. A section that gains a member of a new type
    // needs its own branch, or this mapping is written for it.
    return "{geoip: false}";  // the fallback filter
  }
}

// Reads "prefix{key: value, ...}suffix" with every key of the section's table set to a value
// unlike its default, and checks that every member of the section changed.
template <class Record, class Walk>
void everyKeyReaches(std::string_view prefix, std::string_view suffix, Walk walk, Record& (*of)(RawConfig&)) {
  // The baseline comes from reading an empty document, not from a default-built section, so it
  // holds exactly what the reader leaves when a key is absent.
  RawConfig empty = *UnmarshalRawConfig("");
  Record probe = of(empty);
  std::string doc = std::string(prefix) + "{";
  // Builds a YAML flow mapping, for example "dns: {fallback-filter: {geoip: ..., }}" when the
  // prefix opens an outer mapping and the suffix closes it. The trailing comma before the brace is
  // valid YAML.
  walk(probe, [&](const FieldKeys& k, const auto& member) {
    doc += std::string(k.profile) + ": " + otherValue(member) + ", ";
  });
  doc += "}" + std::string(suffix) + "\n";
  auto r = UnmarshalRawConfig(doc);
  ASSERT_TRUE(r) << doc << r.error().Message();
  Record read = of(*r);
  std::vector<const void*> before;
  // Stores the addresses of the baseline's members without their types. They point into probe,
  // which has to stay alive and unmoved until the second walk is done.
  walk(probe, [&](const FieldKeys&, const auto& member) { before.push_back(&member); });
  std::vector<std::string> unchanged;
  size_t i = 0;
  walk(read, [&](const FieldKeys& k, const auto& member) {
    using T = std::decay_t<decltype(member)>;
    // Both walks run the same table over the same record type, so position i names the same member
    // in each, and casting back to T is valid. The index must advance once per visited member, or
    // later casts would use the wrong type.
    if (*static_cast<const T*>(before[i++]) == member) unchanged.emplace_back(k.profile);
  });
  EXPECT_TRUE(unchanged.empty()) << doc << "not read: " << ::testing::PrintToString(unchanged);
}

TEST(ProfileSectionFields, EachSectionReadsItsKeys) {
  auto dns = [](auto& r, auto f) { DNSFields(r, f); };
  auto sniffer = [](auto& r, auto f) { SnifferFields(r, f); };
  EXPECT_EQ(profileKeys<RawDNS>(dns),
            (std::vector<std::string>{"enable", "prefer-h3", "ipv6", "use-hosts", "nameserver", "fallback",
                                      "fallback-filter", "listen", "enhanced-mode", "fake-ip-range", "fake-ip-filter",
                                      "default-nameserver", "nameserver-policy", "proxy-server-nameserver"}));
  EXPECT_EQ(profileKeys<RawSniffer>(sniffer),
            (std::vector<std::string>{"enable", "override-destination", "sniffing", "force-domain", "skip-domain",
                                      "port-whitelist", "force-dns-mapping", "parse-pure-ip", "sniff"}));
  using Keys = std::vector<std::string>;
  EXPECT_EQ(profileKeys<TLS>([](auto& r, auto f) { TLSFields(r, f); }),
            (Keys{"certificate", "private-key", "custom-certifactes"}));
  EXPECT_EQ(profileKeys<RawFallbackFilter>([](auto& r, auto f) { FallbackFilterFields(r, f); }),
            (Keys{"geoip", "geoip-code", "ipcidr", "domain", "geosite"}));
  // The key list is the only table check for this record; its entries sit under sniff by protocol,
  // so reading them is covered by the http example at the end of the test.
  EXPECT_EQ(profileKeys<RawSniffingConfig>([](auto& r, auto f) { SniffingConfigFields(r, f); }),
            (Keys{"ports", "override-destination"}));
  EXPECT_EQ(profileKeys<EBpf>([](auto& r, auto f) { EBpfFields(r, f); }), (Keys{"redirect-to-tun", "auto-redir"}));
  EXPECT_EQ(profileKeys<IPTables>([](auto& r, auto f) { IPTablesFields(r, f); }),
            (Keys{"enable", "inbound-interface", "bypass"}));
  EXPECT_EQ(profileKeys<Experimental>([](auto& r, auto f) { ExperimentalFields(r, f); }), (Keys{"fingerprints"}));
  EXPECT_EQ(profileKeys<Profile>([](auto& r, auto f) { ProfileFields(r, f); }),
            (Keys{"store-selected", "store-fake-ip"}));
  EXPECT_EQ(profileKeys<RawGeoXUrl>([](auto& r, auto f) { GeoXUrlFields(r, f); }), (Keys{"geoip", "mmdb", "geosite"}));

  // The return type is spelled out because the parameter is a function pointer returning a
  // reference; a plain lambda would return a copy and not convert. Record is named explicitly
  // since it cannot be deduced from a lambda.
  everyKeyReaches<RawDNS>("dns: ", "", dns, [](RawConfig& c) -> RawDNS& { return c.DNS; });
  everyKeyReaches<RawFallbackFilter>(
      "dns: {fallback-filter: ", "}", [](auto& r, auto f) { FallbackFilterFields(r, f); },
      [](RawConfig& c) -> RawFallbackFilter& { return c.DNS.FallbackFilter; });
  everyKeyReaches<RawSniffer>("sniffer: ", "", sniffer, [](RawConfig& c) -> RawSniffer& { return c.Sniffer; });
  everyKeyReaches<EBpf>(
      "ebpf: ", "", [](auto& r, auto f) { EBpfFields(r, f); }, [](RawConfig& c) -> EBpf& { return c.EBpf; });
  everyKeyReaches<IPTables>(
      "iptables: ", "", [](auto& r, auto f) { IPTablesFields(r, f); },
      [](RawConfig& c) -> IPTables& { return c.IPTables; });
  everyKeyReaches<Experimental>(
      "experimental: ", "", [](auto& r, auto f) { ExperimentalFields(r, f); },
      [](RawConfig& c) -> Experimental& { return c.Experimental; });
  everyKeyReaches<Profile>(
      "profile: ", "", [](auto& r, auto f) { ProfileFields(r, f); },
      [](RawConfig& c) -> Profile& { return c.Profile; });
  everyKeyReaches<RawGeoXUrl>(
      "geox-url: ", "", [](auto& r, auto f) { GeoXUrlFields(r, f); },
      [](RawConfig& c) -> RawGeoXUrl& { return c.GeoXUrl; });
  everyKeyReaches<TLS>(
      "tls: ", "", [](auto& r, auto f) { TLSFields(r, f); }, [](RawConfig& c) -> TLS& { return c.TLS; });

  // A sniffer's own entry is read by its table too; a wrong kind names the key.
  auto r = UnmarshalRawConfig("sniffer:\n  sniff:\n    http: {ports: ['80'], override-destination: true}\n");
  // The port is quoted here and a plain number in otherValue, so both ways of writing it have to
  // be accepted.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Sniffer.Sniff.at(0).second.OverrideDest, std::optional<bool>(true));
  // One wrong kind per document: a number for a flag, a list for the sniff mapping, a mapping as a
  // policy value, a list for the filter, and a word that is not a boolean. Only the refusal is
  // checked, not the message.
  for (const char* doc : {"sniffer:\n  sniff:\n    http: {override-destination: 1}\n", "sniffer:\n  sniff: [a]\n",
                          "dns:\n  nameserver-policy: {a: {b: c}}\n", "dns:\n  fallback-filter: [1]\n",
                          "profile:\n  store-selected: maybe\n"}) {
    EXPECT_FALSE(UnmarshalRawConfig(doc)) << doc;
  }
}

auto generalWalk = [](auto& r, auto f) { GeneralFields(r, f); };

TEST(GeneralFields, EveryRecordHoldsItsShareOfTheGeneralKeys) {
  const auto general = keysOf<General>(generalWalk);
  // The profile has every general key but the tunnel's sniffing flag (its sniffer section sets it).
  auto withoutSniffing = general;
  std::erase(withoutSniffing, "|sniffing");
  EXPECT_EQ(keysOf<RawConfig>(generalWalk), withoutSniffing);
  // The PATCH body holds exactly the keys PATCH sets, in the same order.
  auto patched = general;
  std::erase_if(patched, [](const std::string& k) { return k.ends_with("|not patched"); });
  EXPECT_EQ(keysOf<GeneralPatch>(generalWalk), patched);
  // The list is written out because the check above compares two results of the same table. A key
  // that became patchable in both records at once would pass there and is caught only here.
  const std::vector<std::string> patchKeys = {"port|port",
                                              "socks-port|socks-port",
                                              "redir-port|redir-port",
                                              "tproxy-port|tproxy-port",
                                              "mixed-port|mixed-port",
                                              "tun|tun",
                                              "tuic-server|tuic-server",
                                              "ss-config|ss-config",
                                              "vmess-config|vmess-config",
                                              "allow-lan|allow-lan",
                                              "bind-address|bind-address",
                                              "mode|mode",
                                              "log-level|log-level",
                                              "ipv6|ipv6",
                                              "interface-name|interface-name",
                                              "tcp-concurrent|tcp-concurrent",
                                              "|sniffing"};
  EXPECT_EQ(patched, patchKeys);
}

TEST(GeneralFields, AProfileReadsTheGeneralKeys) {
  auto r = UnmarshalRawConfig(
      "port: 7890\n"
      "mixed-port: 7893\n"
      "allow-lan: true\n"
      "bind-address: 192.0.2.1\n"
      "mode: GLOBAL\n"
      "log-level: warning\n"
      "ipv6: false\n"
      "unified-delay: true\n"
      "interface-name: eth0\n"
      "routing-mark: 255\n"
      "secret: s3\n"
      "find-process-mode: Always\n"
      "geodata-loader: memc\n"
      "global-client-fingerprint: chrome\n"
      "ebpf: {redirect-to-tun: [eth0]}\n"
      "tun: {enable: true, stack: lwip}\n"
      "tuic-server: {enable: true, token: [t1]}\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Port, 7890);
  EXPECT_EQ(r->MixedPort, 7893);
  EXPECT_TRUE(r->AllowLan);
  EXPECT_EQ(r->BindAddress, "192.0.2.1");
  // GLOBAL is accepted here and "Global" in the PATCH test, while the levels INFO and "Debug" are
  // refused: letter case is ignored for the mode but not for the log level.
  EXPECT_EQ(r->Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(r->LogLevel, log::LogLevel::Warning);
  EXPECT_FALSE(r->IPv6);
  EXPECT_TRUE(r->UnifiedDelay);
  EXPECT_EQ(r->Interface, "eth0");
  EXPECT_EQ(r->RoutingMark, 255);
  EXPECT_EQ(r->Secret, "s3");
  EXPECT_EQ(r->FindProcessMode, "always") << "kept lower-case";
  EXPECT_EQ(r->GeodataLoader, "memc") << "the parser resolves the short name, not the reader";
  EXPECT_EQ(r->GlobalClientFingerprint, "chrome");
  EXPECT_EQ(r->EBpf.RedirectToTun, std::vector<std::string>{"eth0"});
  EXPECT_TRUE(r->Tun.Enable);
  EXPECT_EQ(r->Tun.Stack.String(), "LWIP");
  EXPECT_EQ(r->TuicServer.Token, std::vector<std::string>{"t1"});
  // Untouched keys keep their defaults.
  EXPECT_EQ(r->SocksPort, 0);
  EXPECT_EQ(DefaultRawConfig().BindAddress, "*");
  EXPECT_EQ(DefaultRawConfig().FindProcessMode, "strict");

  struct Bad {
    const char* doc;
    const char* want;  // in the error
  };
  // The expected fragments differ: kind errors name the key, while a bad mode and a bad log level
  // both say "invalid mode".
  for (const Bad& c :
       {Bad{"port: [1]\n", "port"}, Bad{"allow-lan: 3\n", "allow-lan"}, Bad{"mode: globe\n", "invalid mode"},
        Bad{"log-level: INFO\n", "invalid mode"}, Bad{"find-process-mode: never\n", "find process mode"},
        Bad{"ebpf: [1]\n", "ebpf"}, Bad{"tun: 1\n", "tun"}, Bad{"secret: {a: 1}\n", "secret"}}) {
    auto bad = UnmarshalRawConfig(c.doc);
    ASSERT_FALSE(bad) << c.doc;
    EXPECT_NE(bad.error().Message().find(c.want), std::string::npos) << c.doc << bad.error().Message();
  }
}

TEST(GeneralFields, JsonOutShowsTheReportKeysAndNoSecret) {
  // The secret fields get recognisable values, so one that leaked into the report would break the
  // exact comparison below.
  General g;
  g.Inbound.MixedPort = 7890;
  g.Inbound.ShadowSocksConfig = "ss://aes-128-gcm:sspw@:8388";
  g.Inbound.VmessConfig = "vmess://uuid-secret@:10086";
  g.Inbound.BindAddress = "*";
  g.Inbound.TuicServer.Enable = true;
  g.Inbound.TuicServer.Token = {"tok-secret"};
  g.Inbound.TuicServer.PrivateKey = "key-secret";
  g.Controller = {"127.0.0.1:9090", "", "ui", "ctl-secret"};
  g.Mode = tunnel::TunnelMode::Direct;
  g.RoutingMark = 7;
  g.EBpf.RedirectToTun = {"eth9"};
  g.GeodataLoader = "standard";
  g.FindProcessMode = "off";
  // The tuic-server section shrinks to enable, listen and certificate even though its token and
  // private key are set. The routing mark, the ebpf list, the controller settings and the two
  // server texts are set as well and must be absent.
  EXPECT_EQ(boost::json::serialize(GeneralJSON(g)),
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":7890,)"
            R"("tun":{"enable":false,"device":"","stack":"gVisor","dns-hijack":null,"auto-route":false,)"
            R"("auto-detect-interface":false},)"
            R"("tuic-server":{"enable":true,"listen":"","certificate":""},"authentication":null,)"
            R"("allow-lan":false,"bind-address":"*","inbound-tfo":false,"mode":"direct","UnifiedDelay":false,)"
            R"("log-level":"info","ipv6":false,"interface-name":"","geodata-mode":false,)"
            R"("geodata-loader":"standard","tcp-concurrent":false,"find-process-mode":"off","sniffing":false,)"
            R"("global-client-fingerprint":""})");
  // The record's own JSON form keeps the secret fields; only the report leaves them out.
  EXPECT_TRUE(TuicServerJSON(g.Inbound.TuicServer).contains("token"));
}

TEST(GeneralFields, PatchSetsWhatTheTableLets) {
  // These stand for the sections applied last. Each has Enable on and some other fields set, so
  // the checks can tell values carried over from values the body supplied.
  listener::config::Tun lastTun;
  lastTun.Enable = true;
  lastTun.Device = "utun9";
  lastTun.MTU = 1400;
  listener::config::TuicServer lastTuic;
  lastTuic.Enable = true;
  lastTuic.Listen = "127.0.0.1:443";
  // boost::json::parse throws on malformed text, so every body has to be well-formed JSON; the
  // refusals tested below come from the decoder.
  auto decode = [&](std::string_view body) { return DecodeGeneralPatch(boost::json::parse(body), lastTun, lastTuic); };

  // The last line holds keys PATCH does not set, some with values of the wrong kind. The body must
  // still be accepted, so such keys are skipped without a type check.
  auto p = decode(R"({"port":1,"socks-port":2,"redir-port":3,"tproxy-port":4,"mixed-port":5,)"
                  R"("ss-config":"ss://x","vmess-config":"vmess://y","allow-lan":true,"bind-address":"::1",)"
                  R"("mode":"Global","log-level":"debug","ipv6":false,"interface-name":"eth1",)"
                  R"("tcp-concurrent":true,"sniffing":true,"tun":{"enable":true,"strict-route":true},)"
                  R"("tuic-server":{"listen":"[::]:8443"},)"
                  R"("unified-delay":true,"UnifiedDelay":"ignored","secret":1,"inbound-tfo":"ignored"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::vector<std::optional<int64_t>>({p->Port, p->SocksPort, p->RedirPort, p->TProxyPort, p->MixedPort}),
            (std::vector<std::optional<int64_t>>{1, 2, 3, 4, 5}));
  EXPECT_EQ(p->ShadowSocksConfig, "ss://x");
  EXPECT_EQ(p->VmessConfig, "vmess://y");
  EXPECT_EQ(p->AllowLan, true);
  EXPECT_EQ(p->BindAddress, "::1");
  EXPECT_EQ(p->Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(p->LogLevel, log::LogLevel::Debug);
  // Comparing an optional with false also proves it is set, since an empty optional is not equal
  // to false.
  EXPECT_EQ(p->IPv6, false);
  EXPECT_EQ(p->Interface, "eth1");
  EXPECT_EQ(p->TCPConcurrent, true);
  EXPECT_EQ(p->Sniffing, true);
  // A section is laid over the last applied one; "enable" always comes from the body.
  ASSERT_TRUE(p->Tun);
  EXPECT_TRUE(p->Tun->Enable);
  EXPECT_TRUE(p->Tun->StrictRoute);
  EXPECT_EQ(p->Tun->Device, "utun9");
  EXPECT_EQ(p->Tun->MTU, 1400u);
  ASSERT_TRUE(p->TuicServer);
  // lastTuic.Enable is true and the body has no "enable", so the result is false: leaving the key
  // out switches the section off instead of keeping its state.
  EXPECT_FALSE(p->TuicServer->Enable);
  EXPECT_EQ(p->TuicServer->Listen, "[::]:8443");

  // Absent keys stay unset.
  auto none = decode(R"({"unknown":1})");
  ASSERT_TRUE(none);
  // Each optional is tested for presence, not value, so a port set to 0 would count as set here.
  EXPECT_FALSE(none->Port || none->Tun || none->TuicServer || none->Mode || none->AllowLan);

  // Values are not converted: a quoted port, a number for a flag and a fractional idle time are
  // refused. A null is not treated as an absent key, a negative MTU does not wrap round, and an
  // address without a prefix length is rejected.
  for (const char* body :
       {R"([1])", R"({"port":"1"})", R"({"allow-lan":1})", R"({"mode":"globe"})", R"({"log-level":"Debug"})",
        R"({"bind-address":null})", R"({"tun":[]})", R"({"tun":{"stack":"nope"}})", R"({"tun":{"mtu":-1}})",
        R"({"tun":{"inet6-address":["fdfe::1"]}})", R"({"tuic-server":{"alpn":"h3"}})",
        R"({"tuic-server":{"max-idle-time":1.5}})"}) {
    EXPECT_FALSE(decode(body)) << body;
  }
}

}  // namespace
}  // namespace core::config
