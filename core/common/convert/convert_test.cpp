/*
 * Tests the link conversion together with the URL splitter, the camouflage helpers and the
 * Shadowsocks method check it relies on. Most conversion tests send a link through convert or
 * only, which expect success, and read the result with get, whose marker value lets an absent key
 * be compared like any other. Links that must be refused go to ConvertsV2Ray directly, because the
 * helpers would count the error as a failure. Tests with large or odd bodies also bound the time
 * taken or the memory used.
 */
#include "core/common/convert/convert.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/common/base64/base64.hpp"
#include "core/common/convert/ss_methods.hpp"
#include "core/common/convert/url.hpp"
#include "core/common/value/yaml.hpp"
#include "testing/peak_memory.hpp"

namespace core::common::convert {
namespace {

using value::Mapping;
using value::Sequence;
using value::Value;

// The test data is looked up beside this source file, so the source tree has to be reachable at
// the path the compiler saw.
const std::filesystem::path kTestdata = std::filesystem::path(__FILE__).parent_path() / "testdata";

std::string slurp(const std::filesystem::path& p) {
  // Binary mode keeps the line ends as they are, which the exact text comparison depends on.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string b64(std::string_view s, base64::Encoding enc = base64::RawStdEncoding) { return base64::Encode(s, enc); }

bool isBrowserAgent(const Value& v) {
  const auto agents = BrowserAgents();
  return v.IsString() && std::find(agents.begin(), agents.end(), v.AsString()) != agents.end();
}

// Random user agents become a placeholder once checked, so the rest compares as text.
void maskAgents(Value& v) {
  // Values other than mappings are left untouched; lists are not searched for user agents.
  if (Mapping* m = v.IsMapping() ? &v.AsMapping() : nullptr) {
    if (Value* ua = m->Find("User-Agent")) {
      EXPECT_TRUE(isBrowserAgent(*ua)) << ua->Text();
      *ua = "<browser agent>";
    }
    // The loop sees the entries as const, so masked copies are gathered in a new mapping that then
    // replaces the old one.
    Mapping copy;
    for (const auto& [k, e] : *m) {
      Value x = e;
      maskAgents(x);
      copy.Set(k, std::move(x));
    }
    *m = std::move(copy);
  }
}

std::vector<Mapping> convert(const std::string& body) {
  auto r = ConvertsV2Ray(body);
  // The streamed message is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::vector<Mapping>{};
}

// Returns an empty mapping after a failure, so the calling test goes on and reports its own
// mismatches too.
Mapping only(const std::string& line) {
  auto list = convert(line);
  EXPECT_EQ(list.size(), 1u) << line;
  return list.empty() ? Mapping{} : list[0];
}

// The result refers into m. With a temporary mapping, as in get(only(...), key), it is good until
// the end of that full expression and must not be stored.
const Value& get(const Mapping& m, std::string_view key) {
  static const Value missing("<missing>");
  const Value* v = m.Find(key);
  return v ? *v : missing;
}

TEST(ConvertsV2Ray, SubscriptionOfEveryLinkKindMatchesTheGoldenFile) {
  auto r = ConvertsV2Ray(slurp(kTestdata / "subscription.b64"));
  ASSERT_TRUE(r) << r.error().Message();
  Sequence all;
  for (const auto& m : *r) {
    Value v(m);
    maskAgents(v);
    all.push_back(std::move(v));
  }
  // The golden file ends with one newline more than ToYamlText returns.
  const std::string got = value::ToYamlText(Value(all)) + "\n";
  EXPECT_EQ(got, slurp(kTestdata / "subscription.golden.yaml")) << "got:\n" << got;
}

TEST(ConvertsV2Ray, ReadsBodiesLineByLine) {
  const std::string trojan = "trojan://pw@t.example:443#T";
  // The blank line between the links is skipped, and the space and carriage return at the end are
  // trimmed.
  EXPECT_EQ(convert(trojan + "\n\n" + trojan + " \r\n").size(), 2u);                                  // plain text
  // The line break goes in after the eighth symbol, in the middle of the base64 text, and must not
  // stop it from decoding.
  EXPECT_EQ(convert(b64(trojan + "\n" + trojan, base64::StdEncoding).insert(8, "\r\n")).size(), 2u);  // wrapped base64
  EXPECT_EQ(convert(" " + trojan + "\n" + trojan).size(), 1u);  // a leading space is part of the scheme
  // None of these holds a link: the first has no line, the second no "://", the third an unknown
  // scheme and the last an incomplete separator.
  for (const std::string body : {"", "hello\nworld", "socks5://a:1", "TROJAN:/x"}) {
    auto r = ConvertsV2Ray(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message(), "convert v2ray subscribe error: format invalid");
  }
  // The scheme is matched in any letter case, and the mapping carries the lower-case name.
  EXPECT_EQ(get(only("TROJAN://pw@t.example:443#T"), "type"), Value("trojan"));
}

TEST(ConvertsV2Ray, NamesAreMadeUniqueForReal) {
  std::string body;
  // The three "A" links use up A, A-01 and A-02, so the links that really bear the last two names
  // get a suffix of their own.
  for (const char* name : {"A", "A", "A", "A-01", "A-02"})
    body += std::string("trojan://pw@t.example:443#") + name + "\n";
  // A vless link rejected for its missing port still takes its name.
  body += "vless://id@v.example#B\nvless://id@v.example:443#B\nss://bad%zz@x:1#C\nss://YWVzLTEyOC1nY206cA@s:1#C\n";
  std::vector<std::string> names;
  for (const auto& m : convert(body)) names.push_back(get(m, "name").AsString());
  // The two rejected links differ: the vless one took "B" before its port was checked, while the
  // ss one with the broken escape failed as a URL before reaching the register, so "C" was still
  // free.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A-01", "A-02", "A-01-01", "A-02-01", "B-01", "C"}));
}

TEST(ConvertsV2Ray, ShadowsocksForms) {
  // The same server in both spellings: first with just the method and password in base64, then
  // with the address inside the base64 as well.
  const Mapping userInfo = only("ss://" + b64("aes-128-gcm:secret", base64::RawURLEncoding) + "@1.2.3.4:8388#N1");
  Mapping legacy = only("ss://" + b64("aes-128-gcm:secret@1.2.3.4:8388") + "#N2");
  EXPECT_EQ(get(legacy, "name"), Value("N2"));
  // The names are the one intended difference; with them made equal the two mappings must match in
  // full.
  legacy.Set("name", "N1");
  EXPECT_EQ(legacy, userInfo);
  // The port stays a text, as it stood in the URL.
  EXPECT_EQ(userInfo, (Mapping{{"name", "N1"},
                               {"type", "ss"},
                               {"server", "1.2.3.4"},
                               {"port", "8388"},
                               {"cipher", "aes-128-gcm"},
                               {"password", "secret"},
                               {"udp", true}}));
  // Plain and percent-encoded user info; base64 with "+" and "/" and without padding.
  EXPECT_EQ(
      get(only("ss://2022-blake3-aes-128-gcm:" + b64(std::string(16, 'k'), base64::URLEncoding) + "@h:1#x"), "cipher"),
      Value("2022-blake3-aes-128-gcm"));
  // Encoded with "+" and "/" and without padding: read whole, never as a truncated password.
  const std::string odd = "aes-256-cfb:\xfb\xef>?pass";
  // Makes sure that the sample really contains a symbol that differs between the two base64
  // alphabets; otherwise the next check would prove nothing.
  ASSERT_NE(b64(odd).find_first_of("+/"), std::string::npos);
  // The text has 20 bytes, so its base64 would need padding. The URL alphabet fails on "+" or "/"
  // and the padded standard form on the missing "=", which leaves the unpadded standard form to
  // read it.
  EXPECT_EQ(get(only("ss://" + b64(odd) + "@h:1#x"), "password"), Value("\xfb\xef>?pass"));
  // A legacy link whose base64 carries padding is not read.
  ASSERT_EQ(b64("aes-128-gcm:p@h:1", base64::StdEncoding).back(), '=');
  EXPECT_FALSE(ConvertsV2Ray("ss://" + b64("aes-128-gcm:p@h:1", base64::StdEncoding) + "#x"));
}

TEST(ConvertsV2Ray, ShadowsocksPluginsAreReadAsKeyValuePairs) {
  // The plugin text is percent-encoded in the query: %3B stands for ";" and %3D for "=".
  const std::string base = "ss://" + b64("aes-128-gcm:p", base64::RawURLEncoding) + "@h:1?plugin=";
  struct Case {
    std::string plugin;
    Value want;  // "plugin-opts", or the missing marker when no plugin is carried over
  } cases[] = {
      {"obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Da.example", Mapping{{"host", "a.example"}, {"mode", "tls"}}},
      {"simple-obfs%3Bobfs-host%3Da.example%3Bobfs%3Dhttp", Mapping{{"host", "a.example"}, {"mode", "http"}}},
      {"obfs-local%3Bobfs%3Dtls", Mapping{{"mode", "tls"}}},
      {"obfs-local", Mapping{}},
      {"v2ray-plugin%3Bmode%3Dwebsocket", "<missing>"},
      {"v2ray-plugin%3Bhost%3Dobfs.example", "<missing>"},
      {"obfs-local;obfs=tls", "<missing>"},  // a raw ";" drops the query pair
  };
  for (const auto& c : cases) {
    const Mapping m = only(base + c.plugin + "#x");
    EXPECT_EQ(get(m, "plugin-opts"), c.want) << c.plugin;
    // Both keys come and go together, and a plugin that is carried over is named "obfs" whatever
    // the link called it.
    EXPECT_EQ(get(m, "plugin"), c.want == Value("<missing>") ? c.want : Value("obfs")) << c.plugin;
  }
  // base ends in "plugin=", so these two links have an empty plugin, which is ignored.
  EXPECT_EQ(get(only(base + "&udp-over-tcp=true#x"), "udp-over-tcp"), Value(true));
  EXPECT_EQ(get(only(base + "&uot=2#x"), "udp-over-tcp"), Value("<missing>"));
}

TEST(ConvertsV2Ray, ShadowsocksRLinks) {
  // The fields are host, port, protocol, cipher, obfs and password, an order that differs from
  // that of the mapping's keys below.
  const std::string main =
      "h.example:443:auth_sha1_v4:chacha20:tls1.2_ticket_auth:" + b64("pw", base64::RawURLEncoding);
  const std::string params = "obfsparam=" + b64("o.example", base64::RawURLEncoding) +
                             "&protoparam=" + b64("12:ab", base64::RawURLEncoding) +
                             "&remarks=" + b64("节点", base64::RawURLEncoding);
  // The password and the parameter values are base64 inside a text that is encoded once more as a
  // whole.
  const Mapping m = only("ssr://" + b64(main + "/?" + params));
  EXPECT_EQ(m, (Mapping{{"name", "节点"},
                        {"type", "ssr"},
                        {"server", "h.example"},
                        {"port", "443"},
                        {"cipher", "chacha20"},
                        {"password", "pw"},
                        {"obfs", "tls1.2_ticket_auth"},
                        {"protocol", "auth_sha1_v4"},
                        {"udp", true},
                        {"obfs-param", "o.example"},
                        {"protocol-param", b64("12:ab", base64::RawURLEncoding)}}));
  EXPECT_FALSE(ConvertsV2Ray("ssr://" + b64(main + "/?" + params + "x", base64::StdEncoding)));  // padding
  EXPECT_FALSE(ConvertsV2Ray("ssr://" + b64("a:1:b:c:d/?remarks=", base64::RawStdEncoding)));    // five fields
  EXPECT_FALSE(ConvertsV2Ray("ssr://" + b64(main + "/?remarks=a;b")));                           // raw ";"
  EXPECT_FALSE(ConvertsV2Ray("ssr://" + b64(main)));                                             // no "/?"
}

std::string vmessJson(const std::string& members) {
  // The extra members must begin with a comma. They come last, so a key repeated in them replaces
  // the one given here, as the JSON reader keeps the last of equal keys.
  return "vmess://" + b64("{\"ps\":\"J\",\"add\":\"a.example\",\"port\":\"443\",\"id\":\"u\"" + members + "}");
}

TEST(ConvertsV2Ray, VmessJsonLinks) {
  // An empty optsKey means that the case checks just the network; its opts are then not looked at.
  struct Case {
    std::string members;
    std::string network;
    std::string optsKey;
    Value opts;
  } cases[] = {
      {",\"net\":\"ws\"", "ws", "ws-opts", Mapping{{"path", "/"}, {"headers", Mapping{}}}},
      {",\"net\":\"WS\",\"host\":\"h\",\"path\":\"/p\"", "ws", "ws-opts",
       Mapping{{"path", "/p"}, {"headers", Mapping{{"Host", "h"}}}}},
      {",\"net\":\"ws\",\"type\":\"http\"", "http", "http-opts",
       Mapping{{"path", Sequence{"/"}}, {"headers", Mapping{}}}},
      {",\"net\":\"http\",\"host\":\"h\"", "h2", "h2-opts",
       Mapping{{"path", nullptr}, {"headers", Mapping{{"Host", Sequence{"h"}}}}}},
      {",\"net\":\"grpc\",\"path\":\"svc\"", "grpc", "grpc-opts", Mapping{{"grpc-service-name", "svc"}}},
      {",\"net\":7,\"host\":null,\"path\":[1]", "", "", nullptr},  // odd kinds read as empty texts
      {"", "", "", nullptr},
  };
  for (const auto& c : cases) {
    const Mapping m = only(vmessJson(c.members));
    EXPECT_EQ(get(m, "network"), Value(c.network)) << c.members;
    if (!c.optsKey.empty()) {
      EXPECT_EQ(get(m, c.optsKey), c.opts) << c.members;
    }
  }
  // The second "port" overrides the text "443" with a number, and "XTLS" turns tls on through its
  // ending.
  const Mapping m = only(vmessJson(",\"aid\":2,\"scy\":\"zero\",\"tls\":\"XTLS\",\"sni\":\"s\",\"port\":8443"));
  EXPECT_EQ(get(m, "alterId"), Value(2.0));  // JSON numbers stay floating point
  EXPECT_EQ(get(m, "port"), Value(8443.0));
  EXPECT_EQ(get(m, "cipher"), Value("zero"));
  EXPECT_EQ(get(m, "tls"), Value(true));
  EXPECT_EQ(get(m, "servername"), Value("s"));
  // An empty "scy" counts as not given and falls back to "auto".
  EXPECT_EQ(get(only(vmessJson(",\"scy\":\"\"")), "cipher"), Value("auto"));
  // A null "aid" is present, so it stays null and does not become the default 0.
  EXPECT_EQ(get(only(vmessJson(",\"aid\":null")), "alterId"), Value());
  // The name must be a text, and the document must be an object; these two links break one rule
  // each.
  EXPECT_FALSE(ConvertsV2Ray("vmess://" + b64("{\"ps\":1}")));
  EXPECT_FALSE(ConvertsV2Ray("vmess://" + b64("[1]")));
}

TEST(ConvertsV2Ray, AVmessLinkWithManyKeysConvertsFast) {
  std::string members;
  // The 20000 extra keys are all different, so the object really grows to that size. A lookup or
  // an insert that slowed down with each key would show in the time.
  for (int i = 0; i < 20000; ++i) members += ",\"x" + std::to_string(i) + "\":" + std::to_string(i);
  const auto start = std::chrono::steady_clock::now();
  const Mapping m = only(vmessJson(members + ",\"net\":\"ws\""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(get(m, "network"), Value("ws"));
  EXPECT_EQ(get(m, "server"), Value("a.example"));
}

TEST(ConvertsV2Ray, LargeSubscriptionsConvertWithinTheirLimits) {
  // About 10 MB of links, base64-wrapped as a whole, as a subscription server sends them.
  std::string links;
  // Base64 turns three bytes into four, so three quarters of 10 MiB in links make a body of about
  // 10 MiB.
  for (int i = 0; links.size() < (10u << 20) / 4 * 3; ++i) {
    const std::string n = std::to_string(i);
    links += "trojan://pw" + n + "@t" + n + ".example:443?sni=s.example#T" + n + "\n";
    links += "ss://" + b64("aes-128-gcm:pw" + n) + "@s" + n + ".example:8388#S" + n + "\n";
    // The second "ps" replaces the default "J", which gives each vmess link a name of its own.
    links += vmessJson(",\"ps\":\"V" + n + "\",\"net\":\"ws\"") + "\n";
  }
  const std::string body = b64(links, base64::StdEncoding);
  {
    // Measured in a block of its own, so the converted list is freed before the second measurement
    // starts.
    testing_support::PeakMemory peak;
    auto r = ConvertsV2Ray(body);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_GT(r->size(), 60000u);
    if (testing_support::MemoryIsMeasured()) {
      // For a body of about 10 MiB this allows about 160 MiB, for the decoded text and all the
      // mappings together.
      EXPECT_LT(peak.GrowthBytes(), static_cast<int64_t>(16 * body.size()));
    }
  }
  // One byte above the limit: 32 * 1048576 + 1 = 33554433, the size quoted in the message.
  const std::string huge((32u << 20) + 1, 'A');
  testing_support::PeakMemory peak;
  auto refused = ConvertsV2Ray(huge);
  if (testing_support::MemoryIsMeasured()) {
    // Less than 1 MiB of growth shows that the 32 MiB body was neither copied nor decoded before
    // it was refused.
    EXPECT_LT(peak.GrowthBytes(), 1 << 20);
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "convert v2ray subscribe error: body of 33554433 bytes is larger than the 32 MiB a subscription may be");
}

TEST(ConvertsV2Ray, PathologicalLinksAreHandledQuickly) {
  // Each link is one shape an attacker would pick: huge counts, deep nesting, long fields.
  // Each converts or is refused within a second (a quadratic step would take minutes) and
  // modest memory.
  std::string manyParams = "vless://u@v.example:443?";
  for (int i = 0; i < 50000; ++i) manyParams += "p" + std::to_string(i) + "=x&";
  // The one parameter that matters comes last, after 50000 others, so the whole query has to be
  // read to find it.
  manyParams += "type=ws#N";
  // A million opening brackets and no closing one: the parser has to give up with an error, not
  // run out of stack.
  std::string deepJson(1000000, '[');
  std::string longName = "trojan://pw@t.example:443#" + std::string(1 << 20, 'n');
  // Writes the same "ps" key 50000 times, so each new value has to replace the one before it.
  std::string manyDup = "vmess://" + b64("{\"add\":\"a\",\"port\":1,\"id\":\"u\"" + [] {
                          std::string m;
                          for (int i = 0; i < 50000; ++i) m += ",\"ps\":\"" + std::to_string(i) + "\"";
                          return m;
                        }() + "}");
  std::string manyLines;
  // "x" has no port and is therefore tried as the legacy form, but a single base64 symbol does not
  // make a byte, so each line is refused.
  for (int i = 0; i < 20000; ++i) manyLines += "ss://x\n";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"many query parameters", manyParams},
      {"deep vmess JSON", "vmess://" + b64(deepJson)},
      {"long name", longName},
      {"repeated JSON key", manyDup},
      {"many bad lines", manyLines},
  };
  // The result is thrown away, because either answer is fine here; time and memory are what is
  // checked.
  for (const auto& c : cases) {
    testing_support::PeakMemory peak;
    const auto start = std::chrono::steady_clock::now();
    (void)ConvertsV2Ray(c.body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.what;
    if (testing_support::MemoryIsMeasured()) {
      EXPECT_LT(peak.GrowthBytes(), 64 << 20) << c.what;
    }
  }
}

TEST(ConvertsV2Ray, VlessAndVmessUrlLinks) {
  const std::string base = "vless://id@v.example:443?";
  // One link shows the defaults: "xtls" counts as TLS, and the fingerprint, cipher, alterId and
  // xudp are filled in though the link names none of them.
  Mapping m = only("vmess://id@v.example:443?security=xtls#V");
  EXPECT_EQ(get(m, "tls"), Value(true));
  EXPECT_EQ(get(m, "client-fingerprint"), Value("chrome"));
  EXPECT_EQ(get(m, "cipher"), Value("auto"));
  EXPECT_EQ(get(m, "alterId"), Value(0));
  EXPECT_EQ(get(m, "xudp"), Value(true));
  EXPECT_EQ(get(m, "http-opts"), Value(Mapping{{"path", Sequence{"/"}}}));  // tcp without a header type

  // Without a header type, type=http means HTTP/2. packetEncoding=none keeps the xudp key out
  // altogether instead of setting it to false.
  m = only(base + "type=http&host=h&path=%2Fp&packetEncoding=none");
  EXPECT_EQ(get(m, "network"), Value("h2"));
  EXPECT_EQ(get(m, "xudp"), Value("<missing>"));
  m = only(base + "headerType=http&host=h&path=%2Fp&method=POST");
  EXPECT_EQ(get(m, "network"), Value("http"));
  EXPECT_EQ(get(m, "h2-opts"), Value(Mapping{{"path", "/p"}, {"host", Sequence{"h"}}, {"headers", Mapping{}}}));
  m = only(base + "type=grpc&flow=XTLS-RPRX-Vision");
  // A missing serviceName is carried as an empty text; the options are still present.
  EXPECT_EQ(get(m, "grpc-opts"), Value(Mapping{{"grpc-service-name", ""}}));
  EXPECT_EQ(get(m, "flow"), Value("xtls-rprx-vision"));
  m = only(base + "type=ws&ed=x#W\n" + base + "type=ws&ed=10#W");
  EXPECT_EQ(get(m, "name"), Value("W-01"));  // the rejected first link took the name
  // The value is a whole number, since it is parsed from the query and does not pass through the
  // JSON reader.
  EXPECT_EQ(get(get(m, "ws-opts").AsMapping(), "max-early-data"), Value(10));
  // The type is missing here and so counts as tcp, which would get http-opts if the header type
  // were not "none".
  EXPECT_EQ(get(only(base + "headerType=none"), "http-opts"), Value("<missing>"));
}

TEST(ConvertsV2Ray, RejectedLinksAreLoggedWithoutTheirCredentials) {
  std::vector<std::string> lines;
  // The call fails because neither line gives a mapping, yet both warnings must have been
  // delivered by then. The first link has no port; the second has one, but its "ed" is not a
  // number.
  EXPECT_FALSE(
      ConvertsV2Ray("vless://secret-uuid@v.example?type=ws&password=secret#B\n"
                    "vmess://secret-uuid:pw@v.example:1?type=ws&ed=x#C\n",
                    [&](std::string_view w) { lines.emplace_back(w); }));
  // The warnings come in line order. Host, port and name stay readable, so a refused link can
  // still be found in the list.
  EXPECT_EQ(lines, (std::vector<std::string>{"error:url.Port() is empty line:vless://REDACTED@v.example?REDACTED#B",
                                             "error:bad WebSocket max early data size: parsing \"x\": invalid syntax "
                                             "line:vmess://REDACTED@v.example:1?REDACTED#C"}));
}

TEST(ConvertsV2Ray, TrojanAndHysteriaLinks) {
  // The full comparison also proves what is absent: with no sni in the link, the mapping has no
  // "sni" key.
  EXPECT_EQ(only("trojan://pw@t.example:443?type=grpc&serviceName=g&fp=safari#T"),
            (Mapping{{"name", "T"},
                     {"type", "trojan"},
                     {"server", "t.example"},
                     {"port", "443"},
                     {"password", "pw"},
                     {"udp", true},
                     {"skip-cert-verify", false},
                     {"network", "grpc"},
                     {"grpc-opts", Mapping{{"grpc-service-name", "g"}}},
                     {"client-fingerprint", "safari"}}));
  // up is present but empty and down is missing; both take the value of their "mbps" spelling. The
  // brackets around the IPv6 address do not become part of the host.
  const Mapping h = only("hysteria://[2001:db8::1]:443?up=&upmbps=10&downmbps=20&insecure=T#H");
  EXPECT_EQ(get(h, "server"), Value("2001:db8::1"));
  EXPECT_EQ(get(h, "up"), Value("10"));
  EXPECT_EQ(get(h, "down"), Value("20"));
  EXPECT_EQ(get(h, "alpn"), Value(Sequence{""}));
  EXPECT_EQ(get(h, "skip-cert-verify"), Value(true));
  EXPECT_EQ(get(only("hysteria://h:1?insecure=yes#H"), "skip-cert-verify"), Value(false));
}

TEST(ShareLinkUrl, SplitsLenientlyButChecksAddresses) {
  // User info and fragment are percent-decoded, while raw UTF-8 and a raw space are accepted in
  // the fragment.
  auto u = ParseURL("trojan://p%40ss:w@[::1]:443/path?sni=a&x=%2B+1#Name 名%20x");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->user, "p@ss");
  EXPECT_EQ(u->password, "w");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "443");
  EXPECT_EQ(u->fragment, "Name 名 x");
  const Query q = ParseQuery(u->rawQuery).query;
  // The escape %2B gives a real plus sign and the raw "+" a space, so "%2B+1" reads as "+ 1".
  EXPECT_EQ(q.Get("x"), "+ 1");
  EXPECT_EQ(q.Get("missing"), "");
  // In order: a port that is not a number, an unclosed bracket, brackets around something that is
  // no address, a space in the host, a broken escape, a control character, a space in the user
  // info, an empty scheme and a scheme that starts with a digit.
  for (const char* bad : {"ss://h:80x", "ss://[::1", "ss://[zz]:1", "ss://a b:1", "ss://h:1#%zz", "ss://u\x01@h:1",
                          "ss://us er@h:1", "://h:1", "1ss://h:1"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
  EXPECT_EQ(RedactShareLink("vless://uuid-secret@h.example:443?key=secret#Name"),
            "vless://REDACTED@h.example:443?REDACTED#Name");
  // A legacy ss link has its password inside the base64 body, so everything up to the name is
  // hidden.
  EXPECT_EQ(RedactShareLink("ss://c2VjcmV0QGg6MQ#Name"), "ss://REDACTED#Name");
  // Nothing to hide here: the link has neither user info nor a query and comes back unchanged.
  EXPECT_EQ(RedactShareLink("vmess://h.example:443/p#N"), "vmess://h.example:443/p#N");
}

TEST(Camouflage, TablesAndRandomHosts) {
  // Five platforms times fifty releases.
  EXPECT_EQ(BrowserAgents().size(), 250u);
  for (const auto& ua : BrowserAgents()) {
    EXPECT_TRUE(ua.starts_with("Mozilla/5.0 ")) << ua;
    EXPECT_GE(ua.size(), 93u) << ua;
    EXPECT_LE(ua.size(), 164u) << ua;
  }
  const auto suffixes = HostSuffixes();
  EXPECT_EQ(suffixes.size(), 20u);
  EXPECT_EQ(std::count_if(suffixes.begin(), suffixes.end(), [](auto s) { return s.starts_with('.'); }), 19);
  // The one suffix that starts with "-" lengthens the random label itself instead of adding a new
  // one after it.
  EXPECT_EQ(std::count_if(suffixes.begin(), suffixes.end(), [](auto s) { return s.starts_with('-'); }), 1);
  for (int i = 0; i < 50; ++i) {
    const std::string host = RandHost();
    // The random part is 3 + 3 + 2 + 1 + 8 = 17 characters long, and the suffix follows it.
    ASSERT_GT(host.size(), 17u);
    EXPECT_EQ(host.substr(3, 3), "---") << host;
    EXPECT_EQ(host[8], '-') << host;
    // These are the positions of the random symbols; 3 to 5 and 8 are left out because they hold
    // the dashes.
    for (size_t k : {0, 1, 2, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}) {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(host[k])) ||
                  std::islower(static_cast<unsigned char>(host[k])))
          << host;
    }
    EXPECT_NE(std::find(suffixes.begin(), suffixes.end(), host.substr(17)), suffixes.end()) << host;
  }
  boost::beast::http::fields empty, set;
  set.set(boost::beast::http::field::user_agent, "mine");
  SetUserAgent(empty);
  SetUserAgent(set);
  // The agent is random, so the check is that it comes from the table, not which one it is.
  EXPECT_TRUE(isBrowserAgent(Value(std::string(empty[boost::beast::http::field::user_agent]))));
  EXPECT_EQ(set[boost::beast::http::field::user_agent], "mine");
}

TEST(ShadowsocksMethods, AcceptTheKnownNamesWithFittingPasswords) {
  const std::string key16 = b64(std::string(16, 'a'), base64::StdEncoding),
                    key32 = b64(std::string(32, 'b'), base64::StdEncoding);
  // "none" is accepted with an empty password, while aes-128-gcm needs a non-empty one.
  EXPECT_TRUE(ShadowsocksMethodAccepts("none", ""));
  EXPECT_TRUE(ShadowsocksMethodAccepts("aes-128-gcm", "p"));
  EXPECT_FALSE(ShadowsocksMethodAccepts("aes-128-gcm", ""));
  // Names are compared whole and with their letter case.
  EXPECT_FALSE(ShadowsocksMethodAccepts("AES-128-GCM", "p"));
  EXPECT_FALSE(ShadowsocksMethodAccepts("aes-128-gcm-x", "p"));
  EXPECT_TRUE(ShadowsocksMethodAccepts("2022-blake3-aes-128-gcm", key16));
  // The 2022 methods take base64 keys instead of free text, and several keys may be joined by ":".
  EXPECT_TRUE(ShadowsocksMethodAccepts("2022-blake3-aes-128-gcm", key16 + ":" + key16));
  // The decoded key must have the length the method needs: 32 bytes do not fit the aes-128 method,
  // but they fit the chacha20 one below.
  EXPECT_FALSE(ShadowsocksMethodAccepts("2022-blake3-aes-128-gcm", key32));
  EXPECT_TRUE(ShadowsocksMethodAccepts("2022-blake3-chacha20-poly1305", key32));
  EXPECT_FALSE(ShadowsocksMethodAccepts("2022-blake3-aes-256-gcm", "not base64"));
}

}  // namespace
}  // namespace core::common::convert
