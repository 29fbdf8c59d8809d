#include "core/adapter/provider/parser.hpp"

#include <gtest/gtest.h>

#include "core/common/base64/base64.hpp"
#include "core/common/value/yaml.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/peak_memory.hpp"

namespace core::adapter::provider {
namespace {

// Builds a stand-in proxy from any mapping with a name; "bad: true" is refused.
Result<constant::ProxyPtr> fakeParse(const common::value::Mapping& m) {
  // The presence of the key is enough; its value isn't read. The name can be dereferenced without
  // a check because the content parser skips entries without a text name before it calls the
  // builder.
  if (m.Find("bad")) return Fail(Error("refused"));
  return constant::ProxyPtr(std::make_shared<testing_support::FakeProxy>(m.Find("name")->AsString()));
}

Result<std::vector<std::string>> parse(std::string_view content, std::string_view filter = "",
                                       std::string_view excludeFilter = "", std::string_view excludeType = "") {
  auto f = compileFilters(filter, excludeFilter, excludeType);
  if (!f) return Fail(f.error());
  auto got = proxiesParseAndFilter(*f, fakeParse)(content);
  if (!got) return Fail(got.error());
  std::vector<std::string> names;
  for (const auto& p : *got) names.push_back(p->Name());
  return names;
}

using Names = std::vector<std::string>;

// The entries cover separate rules: a repeated name with another type, an entry without a type, a
// name that YAML reads as a number and is therefore skipped, and a name for the exclude expression
// to hit.
constexpr std::string_view kYaml = R"(proxies:
  - {name: HK 1, type: ss}
  - {name: SG 1, type: vmess}
  - {name: HK 1, type: trojan}
  - {name: US 1}
  - {name: 5, type: ss}
  - {name: HK expired, type: ss}
)";

// With "SS" excluded, the first HK 1 is dropped before its name is taken, so the later trojan
// entry of that name gets in. That is why HK 1 follows SG 1 in the last expectation, while it
// leads in the first.
TEST(ProviderContent, FiltersInExpressionOrderFirstNameWins) {
  EXPECT_EQ(*parse(kYaml), (Names{"HK 1", "SG 1", "US 1", "HK expired"}));
  EXPECT_EQ(*parse(kYaml, "SG`HK"), (Names{"SG 1", "HK 1", "HK expired"}));
  EXPECT_EQ(*parse(kYaml, "", "expired"), (Names{"HK 1", "SG 1", "US 1"}));
  // Type keywords of the configuration, ignoring case; a mapping without a type text drops.
  EXPECT_EQ(*parse(kYaml, "", "", "SS"), (Names{"SG 1", "HK 1"}));
}

// The empty body and the body with another key share one message, whereas an empty list passes the
// schema step and fails later for having no proxies. The last case shows that the reported index
// starts at zero.
TEST(ProviderContent, Errors) {
  struct Case {
    std::string content;
    std::string filter;
    std::string error;
  } cases[] = {
      {"other: 1\n", "", "file must have a `proxies` field"},
      {"", "", "file must have a `proxies` field"},
      {"proxies: []\n", "", "file doesn't have any proxy"},
      {std::string(kYaml), "JP", "doesn't match any proxy, please check your filter"},
      {"proxies:\n  - {name: a}\n  - {name: b, bad: true}\n", "", "proxy 1 error: refused"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.content, c.filter);
    ASSERT_FALSE(got) << c.content;
    EXPECT_EQ(got.error().Message(), c.error) << c.content;
  }
  // A bare sentence is valid YAML but a string, not a mapping, so the schema step fails and the
  // link converter gets its turn. The message has to carry both failures.
  auto neither = parse("just some words");
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().Message().find("yaml: unmarshal errors"), std::string::npos) << neither.error().Message();
  EXPECT_NE(neither.error().Message().find("convert v2ray subscribe error: format invalid"), std::string::npos);
  EXPECT_EQ(neither.error().Message().find("just some words"), std::string::npos) << "the body is never quoted";
}

// The links contain no `proxies` mapping, so both calls take the fallback path. The second also
// shows that filters apply to converted entries: "2" matches T2 and not T1.
TEST(ProviderContent, ShareLinksPlainAndBase64) {
  const std::string links = "trojan://secret@127.0.0.1:443#T1\ntrojan://secret@127.0.0.1:444#T2\n";
  EXPECT_EQ(*parse(links), (Names{"T1", "T2"}));
  EXPECT_EQ(*parse(common::base64::Encode(links, common::base64::StdEncoding), "2"), (Names{"T2"}));
}

TEST(ProviderContent, ALargeProviderIsReadWithTheTreeHeldOnce) {
  std::string body = "proxies:\n";
  // Lines of roughly 84 bytes up to 10 MiB give about 125,000 distinct names, which is what the
  // count check below relies on.
  for (int i = 0; body.size() < (10u << 20); ++i) {
    body += "  - {name: node-" + std::to_string(i) + ", type: ss, server: 10.0.0.1, port: 443, cipher: aes-128-gcm}\n";
  }
  // One stand-in serves every entry, so what is measured is the reading of the body.
  const constant::ProxyPtr one = std::make_shared<testing_support::FakeProxy>("one");
  auto f = compileFilters("", "", "");
  ASSERT_TRUE(f);
  // Started once the body and the filters exist, so that the growth reflects the parser's work and
  // not the test's own input.
  testing_support::PeakMemory peak;
  auto got =
      proxiesParseAndFilter(*f, [&](const common::value::Mapping&) -> Result<constant::ProxyPtr> { return one; })(body);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_GT(got->size(), 100000u);
  // The text's tree is about six bytes per byte and the rest of the reading about three; a
  // copy of the entries took some fourteen in all.
  if (testing_support::MemoryIsMeasured()) {
    EXPECT_LT(peak.GrowthBytes(), static_cast<int64_t>(11 * body.size()));
  }
}

// rfind with position 0 can match at the start alone, so a result of 0 means the message begins
// with the prefix. The rest of the text comes from the regexp library and isn't pinned.
TEST(ProviderContent, BadFilters) {
  EXPECT_EQ(compileFilters("(", "", "").error().Message().rfind("invalid filter regex: ", 0), 0u);
  EXPECT_EQ(compileFilters("", "[", "").error().Message().rfind("invalid excludeFilter regex: ", 0), 0u);
}

TEST(ProviderSchema, DecodesWithDefaultsAndNamesMissingKeys) {
  auto v = common::value::FromYamlText("type: http\nurl: http://x/\npath: ./p.yaml\nhealth-check: {enable: true}\n");
  auto s = decodeProviderSchema(v->AsMapping());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Type, "http");
  EXPECT_TRUE(s->HealthCheck.Enable);
  EXPECT_TRUE(s->HealthCheck.Lazy);
  EXPECT_EQ(s->HealthCheck.URL, "");
  EXPECT_EQ(s->HealthCheck.Interval, 0);

  // `path` is declared without omitempty, unlike `url`, and the error for leaving it out has to
  // name the key.
  v = common::value::FromYamlText("type: file\n");
  auto missing = decodeProviderSchema(v->AsMapping());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("path"), std::string::npos) << missing.error().Message();
}

}  // namespace
}  // namespace core::adapter::provider
