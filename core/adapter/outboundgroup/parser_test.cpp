/*
 * Feeds small YAML group definitions to ParseProxyGroup and checks the error text, the kind of
 * group built and the health check given to its own list. The parser works on a proxy table and a
 * provider table; a group with a `proxies` list leaves a new provider under its own name in the
 * latter, where the tests look it up. The tables therefore carry state from one parse to the next,
 * so group names must differ within a test.
 */
#include "core/adapter/outboundgroup/parser.hpp"

#include <gtest/gtest.h>

#include "core/adapter/outboundgroup/loadbalance.hpp"
#include "core/adapter/outboundgroup/urltest.hpp"
#include "core/adapter/provider/compatible.hpp"
#include "core/common/value/yaml.hpp"
#include "testing/fake_proxy.hpp"

namespace core::adapter::outboundgroup {
namespace {

using testing_support::FakeProvider;
using testing_support::FakeProxy;

// One proxy table and one provider table per test. Names outside them, such as C or nope, make a
// lookup in the parser fail.
struct Tables {
  constant::ProxyTable proxies{{"A", std::make_shared<FakeProxy>("A")}, {"B", std::make_shared<FakeProxy>("B")}};
  ProviderTable providers{{"sub", std::make_shared<FakeProvider>("sub", std::vector<ProxyPtr>{})}};

  Result<constant::ProxyAdapterPtr> parse(std::string_view yaml) {
    auto v = common::value::FromYamlText(yaml);
    EXPECT_TRUE(v) << yaml;
    return ParseProxyGroup(v->AsMapping(), proxies, providers);
  }
  // `at` throws when no provider bears the name, and the cast yields null for a provider that is
  // not a CompatibleProvider.
  std::shared_ptr<provider::CompatibleProvider> own(const std::string& name) {
    return std::dynamic_pointer_cast<provider::CompatibleProvider>(providers.at(name));
  }
};

// The errors, in the order the parser checks them.
TEST(GroupParser, ErrorTable) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"type: select\nproxies: [A]\n", "format error"},
      {"name: g\ntype: ''\nproxies: [A]\n", "format error"},
      {"name: ''\ntype: select\nproxies: [A]\n", "format error"},
      {"name: g\ntype: select\nproxies: [A]\nlazy: {x: 1}\n", "format error"},
      {"name: g\ntype: select\n", "`use` or `proxies` missing"},
      {"name: g\ntype: select\nproxies: [A, C]\n", "'C' not found"},
      {"name: sub\ntype: select\nproxies: [A]\n", "duplicate provider name"},
      {"name: g\ntype: select\nproxies: [A]\nuse: [nope]\n", "'nope' not found"},
      {"name: g2\ntype: select\nuse: [own]\n", "proxy group own can't contains in `use`"},
      {"name: g3\ntype: load-balance\nproxies: [A]\nstrategy: Round-Robin\n", "unsupported strategy: Round-Robin"},
      {"name: g4\ntype: Select\nproxies: [A]\n", "unsupport type: Select"},
  };
  for (const auto& c : cases) {
    // Fresh tables per case keep a provider registered by one parse from turning a later case into
    // a duplicate name.
    Tables t;
    // The g2 case needs this entry: a CompatibleProvider named under `use` is refused, while the
    // fake "sub" is accepted there by a later test.
    t.providers["own"] = *provider::NewCompatibleProvider("own", {t.proxies.at("A")},
                                                          provider::NewHealthCheck({t.proxies.at("A")}, "", 0, true));
    auto g = t.parse(c.yaml);
    ASSERT_FALSE(g) << c.yaml;
    EXPECT_EQ(g.error().Message(), c.error) << c.yaml;
  }
}

TEST(GroupParser, OwnListBecomesAProviderWithTheRightHealthCheck) {
  Tables t;
  // Without url, interval and lazy keys the parser fills in the default test address, an interval
  // of 300 and lazy checking.
  auto g = t.parse("name: auto\ntype: url-test\nproxies: [A, B]\n");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ((*g)->Type(), constant::AdapterType::URLTest);
  auto hc = t.own("auto")->healthCheck();
  EXPECT_EQ(hc->url(), defaultTestURL);
  EXPECT_EQ(hc->interval(), 300u);
  EXPECT_TRUE(hc->lazy());

  // A select group drops the url and interval given here for its own list; the fallback group
  // below keeps the same two values.
  g = t.parse("name: pick\ntype: select\nproxies: [A]\nurl: http://x/\ninterval: 60\n");
  ASSERT_TRUE(g);
  EXPECT_EQ(t.own("pick")->healthCheck()->interval(), 0u) << "a select group never tests its own list periodically";
  EXPECT_EQ(t.own("pick")->healthCheck()->url(), "");

  g = t.parse("name: fb\ntype: fallback\nproxies: [A]\nurl: http://x/\ninterval: 60\nlazy: false\n");
  ASSERT_TRUE(g);
  EXPECT_EQ(t.own("fb")->healthCheck()->url(), "http://x/");
  EXPECT_EQ(t.own("fb")->healthCheck()->interval(), 60u);
  EXPECT_FALSE(t.own("fb")->healthCheck()->lazy());

  // Only `use`: no defaults, no provider of its own.
  g = t.parse("name: only-use\ntype: fallback\nuse: [sub]\n");
  ASSERT_TRUE(g);
  EXPECT_FALSE(t.providers.contains("only-use"));
}

TEST(GroupParser, ToleranceAndStrategyAreReadDirectly) {
  Tables t;
  auto g = t.parse("name: u1\ntype: url-test\nproxies: [A]\ntolerance: 150\n");
  EXPECT_EQ(std::dynamic_pointer_cast<URLTest>(*g)->tolerance(), 150);
  g = t.parse("name: u2\ntype: url-test\nproxies: [A]\ntolerance: '150'\n");
  EXPECT_EQ(std::dynamic_pointer_cast<URLTest>(*g)->tolerance(), 0) << "a quoted number is ignored";
  // 65537 is 65536 + 1, so cutting it to 16 bits leaves 1.
  g = t.parse("name: u3\ntype: url-test\nproxies: [A]\ntolerance: 65537\n");
  EXPECT_EQ(std::dynamic_pointer_cast<URLTest>(*g)->tolerance(), 1) << "the low 16 bits";

  // A missing strategy and one that is a number both end in consistent hashing without an error,
  // whereas an unknown string is refused in the error table.
  for (auto yaml : {"name: l1\ntype: load-balance\nproxies: [A, B]\n",
                    "name: l2\ntype: load-balance\nproxies: [A, B]\nstrategy: 3\n"}) {
    g = t.parse(yaml);
    ASSERT_TRUE(g) << yaml << g.error().Message();
    // Consistent hashing keeps a domain on one member, where round robin would move on.
    auto lb = std::dynamic_pointer_cast<LoadBalance>(*g);
    constant::Metadata m;
    m.Host = "www.example.com";
    const auto first = lb->Unwrap(m, false)->Name();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lb->Unwrap(m, false)->Name(), first) << yaml;
  }
}

TEST(GroupParser, FilterWithoutUseKeepsEveryListedProxy) {
  Tables t;
  // With only `proxies` given, filter A does not remove B, while exclude-filter A below does
  // remove A.
  auto g = t.parse("name: f\ntype: select\nproxies: [A, B]\nfilter: A\n");
  ASSERT_TRUE(g);
  EXPECT_EQ(std::dynamic_pointer_cast<GroupBase>(*g)->GetProxies(false).size(), 2u);
  g = t.parse("name: f2\ntype: select\nproxies: [A, B]\nexclude-filter: A\n");
  ASSERT_TRUE(g);
  EXPECT_EQ(std::dynamic_pointer_cast<GroupBase>(*g)->GetProxies(false).size(), 1u) << "exclude-filter still applies";
}

}  // namespace
}  // namespace core::adapter::outboundgroup
