/*
 * Decodes YAML proxy entries into the option records of the outbound adapters and checks the
 * outcome, without opening a connection. A shared template works out from one full entry which
 * keys a record demands. The other decoding tests cover nested blocks, loose spellings of keys and
 * numbers, and range errors. The last test skips decoding and hands a record straight to an
 * adapter's constructor function.
 */
#include <gtest/gtest.h>

#include "core/adapter/outbound/hysteria.hpp"
#include "core/adapter/outbound/shadowsocks.hpp"
#include "core/adapter/outbound/shadowsocksr.hpp"
#include "core/adapter/outbound/snell.hpp"
#include "core/adapter/outbound/trojan.hpp"
#include "core/adapter/outbound/tuic.hpp"
#include "core/adapter/outbound/vless.hpp"
#include "core/adapter/outbound/vmess.hpp"
#include "core/adapter/outbound/yaml_testing.hpp"

namespace core::adapter::outbound {
namespace {

namespace structure = common::structure;
namespace value = common::value;

// Every key in `required` must be present; the required keys alone are enough.
template <class T>
void expectRequiredKeys(const std::string& entry, const std::vector<std::string>& required) {
  // The full entry must decode first; otherwise a failure with a key removed would prove nothing
  // about that key.
  const auto dec = structure::NewDecoder(structure::ProxyOption());
  const value::Mapping full = yaml(entry);
  T rec;
  auto st = dec.Decode(full, &rec);
  ASSERT_TRUE(st) << st.error().Message();
  value::Mapping only;
  for (const auto& key : required) {
    // Each round removes one key from a fresh copy, so the error can name only that key. The same
    // loop collects the required keys in only for the last check.
    value::Mapping without = full;
    ASSERT_TRUE(without.Erase(key)) << key;
    T r;
    // ASSERT macros return from this helper alone, so a failing record does not stop the caller
    // from checking the next one.
    auto missing = dec.Decode(without, &r);
    ASSERT_FALSE(missing) << key;
    EXPECT_EQ(missing.error().Message(), "key '" + key + "' missing");
    only.Set(key, *full.Find(key));
  }
  T r;
  // If another key were required too, this decode would fail, so the list has to be complete as
  // well as correct.
  st = dec.Decode(only, &r);
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(OptionRecords, RequireExactlyTheirRequiredKeys) {
  const std::string common = "name: p\nserver: a.example\nport: 443\ntfo: true\nudp: true\n";
  expectRequiredKeys<VmessOption>(common + "uuid: u\nalterId: 0\ncipher: auto\nnetwork: ws\n",
                                  {"name", "server", "port", "uuid", "alterId", "cipher"});
  expectRequiredKeys<VlessOption>(common + "uuid: u\nflow: xtls-rprx-vision\n", {"name", "server", "port", "uuid"});
  expectRequiredKeys<TrojanOption>(common + "password: pw\nsni: b.example\n", {"name", "server", "port", "password"});
  expectRequiredKeys<ShadowSocksOption>(common + "password: pw\ncipher: aes-128-gcm\nplugin: obfs\n",
                                        {"name", "server", "port", "password", "cipher"});
  expectRequiredKeys<ShadowSocksROption>(common + "password: pw\ncipher: aes-128-cfb\nobfs: plain\nprotocol: origin\n",
                                         {"name", "server", "port", "password", "cipher", "obfs", "protocol"});
  expectRequiredKeys<SnellOption>(common + "psk: k\nversion: 2\n", {"name", "server", "port", "psk"});
  // The port is missing from this list although the entry has one: Hysteria is the one record here
  // that does without it.
  expectRequiredKeys<HysteriaOption>(common + "up: 10\ndown: 50\nobfs: o\n", {"name", "server", "up", "down"});
  expectRequiredKeys<TuicOption>(common + "token: t\nip: 10.0.0.1\n", {"name", "server", "port", "token"});
}

TEST(OptionRecords, VmessEntryFillsNestedBlocksOverPresets) {
  VmessOption opt;
  // The http-opts block of the entry holds only headers. Method and Path must survive, which shows
  // that a nested block is decoded over the existing values and does not reset them.
  opt.HTTPOpts.Method = "GET";  // what the proxy parser presets
  opt.HTTPOpts.Path = {"/"};
  // Keys match regardless of case and of '_' or '-', as in Skip_Cert_Verify. Quoted numbers and
  // hex are parsed too: '443' gives 443 and 0x10 gives 16.
  auto st = structure::NewDecoder(structure::ProxyOption())
                .Decode(yaml("name: v\nserver: a.example\nport: '443'\nuuid: u\nalterId: 0\ncipher: auto\n"
                             "interface_name: eth0\nRouting-Mark: 0x10\nip-version: ipv4\n"
                             "network: http\nhttp-opts: {headers: {Host: [a, b]}}\n"
                             "ws-opts: {path: /ws, headers: {Host: h}, max-early-data: '2048'}\n"
                             "Skip_Cert_Verify: true\n"),
                        &opt);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(opt.Port, 443);
  EXPECT_EQ(opt.Basic.Interface, "eth0");
  EXPECT_EQ(opt.Basic.RoutingMark, 16);
  EXPECT_EQ(opt.Basic.IPVersion, "ipv4");
  EXPECT_EQ(opt.HTTPOpts.Method, "GET");
  EXPECT_EQ(opt.HTTPOpts.Path, std::vector<std::string>{"/"});
  EXPECT_EQ(opt.HTTPOpts.Headers.at("Host"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opt.WSOpts.MaxEarlyData, 2048);
  EXPECT_EQ(opt.WSOpts.Headers.at("Host"), "h");
  EXPECT_TRUE(opt.SkipCertVerify);

  // 65979 is 65536 + 443, so cutting it to 16 bits would quietly give port 443; the decoder has to
  // report the range instead.
  VmessOption bad;
  st = structure::NewDecoder(structure::ProxyOption())
           .Decode(yaml("name: v\nserver: s\nport: 65979\nuuid: u\nalterId: 0\ncipher: auto\n"), &bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot parse 'port' as int: parsing \"65979\": value out of range");
}

TEST(OptionRecords, ShareLinkSpellingsReachTheirFields) {
  // An unquoted number such as up: 100 becomes text, and auth_str reaches the key declared as
  // auth-str.
  HysteriaOption h;
  auto st = structure::NewDecoder(structure::ProxyOption())
                .Decode(yaml("name: h\nserver: s\nport: '8443'\nup: 100\ndown: '50 Mbps'\nauth_str: secret\n"
                             "alpn: [h3]\nskip-cert-verify: false\n"),
                        &h);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(h.AuthString, "secret");
  EXPECT_EQ(h.Up, "100");
  EXPECT_EQ(h.ALPN, std::vector<std::string>{"h3"});

  ShadowSocksOption ss;
  st = structure::NewDecoder(structure::ProxyOption())
           .Decode(yaml("name: s\nserver: s\nport: 1\npassword: p\ncipher: c\nplugin: obfs\n"
                        "plugin-opts: {mode: tls, host: b.example}\n"),
                   &ss);
  ASSERT_TRUE(st) << st.error().Message();
  // The plugin options stay a generic mapping in the record, so they are compared as values and
  // not member by member.
  EXPECT_EQ(value::Value(ss.PluginOpts), value::Value(value::Mapping{{"mode", "tls"}, {"host", "b.example"}}));
}

TEST(OptionRecords, SnellRefusesAVersionItDoesNotSpeak) {
  // Only Version is set, so the refusal cannot depend on the other members being filled.
  EXPECT_EQ(NewSnell({.Version = 4}).error().Message(), "snell version error: 4");
}

}  // namespace
}  // namespace core::adapter::outbound
