/*
 * Runs rule providers end to end: entries are parsed from YAML, content is loaded from a temporary
 * home directory or a local HTTP server, and the resulting sets are matched, counted and looked up
 * through the registry. The fixture redirects the process-wide home directory for the length of a
 * test, since provider paths must lie inside it. Skipped lines show up in the log alone, so
 * several tests capture it before they load a set.
 */
#include "core/rules/provider/provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/common/task/runtime.hpp"
#include "core/common/value/yaml.hpp"
#include "core/constant/path.hpp"
#include "core/rules/parser.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace core::rules::provider {
namespace {

using namespace std::chrono_literals;
using constant::Metadata;
using core::common::task::RunSync;

// Parses an entry's text. Text that is not a mapping records a failure and gives an empty mapping,
// so the test goes on without a bad access.
core::common::value::Mapping yaml(const std::string& text) {
  auto v = core::common::value::FromYamlText(text);
  EXPECT_TRUE(v && v->IsMapping()) << text;
  return v && v->IsMapping() ? v->AsMapping() : core::common::value::Mapping{};
}

Metadata host(std::string h) {
  Metadata m;
  m.Host = std::move(h);
  return m;
}

Metadata dst(std::string ip) {
  Metadata m;
  m.DstIP = *core::common::net::ParseIP(ip);
  return m;
}

// Needs the whole message to be equal, so a longer or shortened line does not count.
bool logged(const std::vector<log::Event>& events, const std::string& message) {
  for (const auto& ev : events) {
    if (ev.Payload == message) return true;
  }
  return false;
}

class RuleProviderTest : public ::testing::Test {
 protected:
  // Remembers the previous home directory, because the setting is global and later tests in the
  // process would otherwise inherit a deleted folder.
  void SetUp() override {
    old_ = constant::Path.HomeDir();
    constant::Path.SetHomeDir(dir_.Path());
  }
  void TearDown() override { constant::Path.SetHomeDir(old_); }

  // Writes the content, parses an entry for it and loads it. The file name is fixed, so a second
  // call in one test overwrites the first file; a provider loaded earlier keeps the set it already
  // built. A failed load is recorded, yet the provider is still returned.
  RuleSetProviderPtr fileProvider(const std::string& behavior, const std::string& content) {
    dir_.Write("set.yaml", content);
    auto p = ParseRuleProvider("set", yaml("type: file\nbehavior: " + behavior + "\npath: set.yaml\n"), ParseRule);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (!p) return nullptr;
    auto st = RunSync((*p)->Initial());
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return *p;
  }

  testing_support::TempDir dir_;
  std::string old_;
};

// The three valid lines come from both lists, and the bad name is logged and not counted.
// "+.example.com" covers the domain and the names below it, ".wild.test" covers the names below
// alone, and a plain name covers itself.
TEST_F(RuleProviderTest, DomainSetSkipsBadLinesAndMatchesLowerCase) {
  testing_support::LogCapture log;
  auto p = fileProvider("domain",
                        "payload:\n  - '+.Example.COM'\n  - 'exact.test'\n  - 'bad..name'\nrules:\n  - '.wild.test'\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Count(), 3);
  EXPECT_TRUE(log.Contains("invalid domain:[bad..name]"));
  EXPECT_TRUE(p->Match(host("example.com")));
  EXPECT_TRUE(p->Match(host("a.b.example.com")));
  EXPECT_TRUE(p->Match(host("exact.test")));
  EXPECT_FALSE(p->Match(host("a.exact.test")));
  EXPECT_TRUE(p->Match(host("x.wild.test")));
  EXPECT_FALSE(p->Match(host("wild.test")));
  EXPECT_FALSE(p->ShouldResolveIP());
  auto json = p->MarshalJSON();
  EXPECT_EQ(json["behavior"], "Domain");
  EXPECT_EQ(json["name"], "set");
  EXPECT_EQ(json["ruleCount"], 3);
  EXPECT_EQ(json["type"], "Rule");
  EXPECT_EQ(json["vehicleType"], "File");
  EXPECT_TRUE(json["updatedAt"].is_string());
  std::vector<std::string> keys;
  // Gathers the keys in stored order, since the output order is part of what is checked.
  for (const auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "name", "ruleCount", "type", "updatedAt", "vehicleType"}));
}

// Keeps the two valid prefixes, one for each address family, and logs the third line. Metadata
// with a host alone does not match even when the host text is an address, as the set looks at
// DstIP.
TEST_F(RuleProviderTest, IPCIDRSet) {
  testing_support::LogCapture log;
  auto p = fileProvider("ipcidr", "payload:\n  - 10.0.0.0/8\n  - 2001:db8::/32\n  - not-a-prefix\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Count(), 2);
  EXPECT_TRUE(log.Contains("invalid Ipcidr:[not-a-prefix]"));
  EXPECT_TRUE(p->Match(dst("10.2.3.4")));
  EXPECT_TRUE(p->Match(dst("2001:db8::9")));
  EXPECT_FALSE(p->Match(dst("11.0.0.1")));
  EXPECT_FALSE(p->Match(host("10.0.0.1")));
  EXPECT_TRUE(p->ShouldResolveIP());
  // All lines invalid: nothing loaded and no resolution asked for.
  auto empty = fileProvider("ipcidr", "payload:\n  - nope\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_FALSE(empty->ShouldResolveIP());
}

TEST_F(RuleProviderTest, ClassicalSet) {
  testing_support::LogCapture log;
  std::string deep = "(DOMAIN,deep.test)";
  // Wraps the rule 32 times. The AND written into the content below adds one level, which makes
  // 33, one above the limit.
  for (int i = 1; i < 33; i++) deep = "(AND,(" + deep + "))";
  const std::string content =
      "payload:\n  - DOMAIN-SUFFIX,a.test\n  - MATCH,DIRECT\n  - SUB-RULE,(DOMAIN,x),y\n"
      "  - IP-CIDR,10.0.0.0/8\n  - 'DOMAIN,b.test, no-resolve'\n  - 'AND,(" +
      deep +
      ")'\n"
      "  - 'OR,((DOMAIN,or1.test),(DOMAIN,or2.test))'\n"
      "rules:\n  - PROCESS-NAME,curl\n";
  auto p = fileProvider("classical", content);
  ASSERT_TRUE(p);
  // Eight lines go in and three are skipped: MATCH, SUB-RULE and the set that is nested too deep.
  EXPECT_EQ(p->Count(), 5);  // suffix, CIDR, domain with a blank parameter, logic, process
  auto events = log.Take();
  EXPECT_TRUE(logged(events, "parse rule error:[unsupported rule type on rule-set]"));
  // A set nested 33 levels deep is refused, its line skipped.
  EXPECT_TRUE(logged(events, "parse rule error:[logic rule nested deeper than 32 levels]"));
  // One rule of each kind is enough: the IP-CIDR line makes the whole set ask for an address, and
  // PROCESS-NAME for the process.
  EXPECT_TRUE(p->ShouldResolveIP());
  EXPECT_TRUE(p->ShouldFindProcess());
  EXPECT_TRUE(p->Match(host("x.a.test")));
  EXPECT_TRUE(p->Match(host("b.test")));
  EXPECT_TRUE(p->Match(dst("10.1.1.1")));
  EXPECT_TRUE(p->Match(host("or2.test")));
  EXPECT_FALSE(p->Match(host("deep.test")));
}

// Follows a provider from registration to release, and checks that no-resolve on the rule
// overrides the need reported by its set.
TEST_F(RuleProviderTest, RuleSetRuleAndRegistry) {
  auto p = fileProvider("ipcidr", "payload:\n  - 10.0.0.0/8\n");
  ASSERT_TRUE(p);
  RegisterRuleProvider("lan", p);
  auto withResolve = ParseRule("RULE-SET", "lan", "proxy", {}, nullptr);
  auto noResolve = ParseRule("RULE-SET", "lan", "proxy", {"no-resolve"}, nullptr);
  ASSERT_TRUE(withResolve && noResolve);
  EXPECT_TRUE((*withResolve)->ShouldResolveIP());
  EXPECT_FALSE((*noResolve)->ShouldResolveIP());
  EXPECT_EQ((*withResolve)->Payload(), "lan");
  EXPECT_EQ((*withResolve)->Match(dst("10.0.0.1")), (std::pair<bool, std::string_view>{true, "proxy"}));
  // A new configuration without the set drops it: the loop ends with the provider.
  std::weak_ptr<RuleSetProvider> weak = p;
  // Four owners hold the provider at this point: p, the two rules and the registry. Each must let
  // go before the weak pointer can expire.
  p.reset();
  // The arrow reaches the rule pointer inside the result, so this releases the rule and leaves the
  // result object in place.
  withResolve->reset();
  noResolve->reset();
  // An empty set of names keeps nothing, which removes the last owner.
  RetainRuleProviders({});
  EXPECT_EQ(LookupRuleProvider("lan"), nullptr);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(ParseRule("RULE-SET", "lan", "proxy", {}, nullptr).error().Message(), "rule set lan not found");
}

// Mistakes in an entry are reported by ParseRuleProvider before any content is read. Paths that
// leave the home directory are refused both as "../" and as an absolute path.
TEST_F(RuleProviderTest, OptionErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"type: file\nbehavior: DOMAIN\npath: a.yaml\n", "unsupported behavior type: DOMAIN"},
      {"type: HTTP\nbehavior: domain\npath: a.yaml\nurl: http://127.0.0.1:1/\n", "unsupported vehicle type: HTTP"},
      {"type: file\nbehavior: domain\npath: ../outside.yaml\n",
       "path is not inside the home directory: ../outside.yaml"},
      {"type: file\nbehavior: domain\npath: /etc/passwd\n", "path is not inside the home directory: /etc/passwd"},
  };
  for (const auto& [text, want] : cases) {
    auto p = ParseRuleProvider("x", yaml(text), ParseRule);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().Message(), want);
  }
  // Broken content fails the load; the set stays empty.
  dir_.Write("broken.yaml", "payload: [unclosed\n");
  // Parsing the entry succeeds because the file's content is not looked at until Initial.
  auto p = ParseRuleProvider("b", yaml("type: file\nbehavior: domain\npath: broken.yaml\n"), ParseRule);
  ASSERT_TRUE(p);
  EXPECT_FALSE(RunSync((*p)->Initial()));
  EXPECT_EQ((*p)->Count(), 0);
}

TEST_F(RuleProviderTest, LongRejectedLinesAreShortenedAndEscaped) {
  testing_support::LogCapture log;
  // The YAML text holds an escape for the control byte 1 after 100 letters. The log keeps the
  // first 48 bytes and adds "...", so neither that byte nor the tail appears.
  auto p = fileProvider("ipcidr", "payload:\n  - \"" + std::string(100, 'x') + "\\x01tail\"\n");
  ASSERT_TRUE(p);
  bool seen = false;
  for (const auto& ev : log.Take()) {
    if (ev.Payload.starts_with("invalid Ipcidr:[")) {
      seen = true;
      EXPECT_EQ(ev.Payload, "invalid Ipcidr:[" + std::string(maxLoggedLine, 'x') + "...]");
    }
  }
  EXPECT_TRUE(seen);
  // Checks escaping apart from shortening: the control byte becomes \x01, and the backslash
  // becomes \x5c so that it cannot be mistaken for the start of an escape.
  EXPECT_EQ(shortForLog("a\x01\\"), "a\\x01\\x5c");
}

TEST_F(RuleProviderTest, HTTPSetLoadsAndRefreshesWhenTheBodyChanges) {
  // Declared before the provider, so it is destroyed after it and the refresh loop has ended by
  // the time the server goes away.
  testing_support::HttpServer server;
  server.Route("/rules.yaml", 200, "payload:\n  - one.test\n");
  auto p = ParseRuleProvider("remote",
                             yaml("type: http\nbehavior: domain\npath: cache/remote.yaml\ninterval: 1\nurl: " +
                                  server.Url("/rules.yaml") + "\n"),
                             ParseRule);
  ASSERT_TRUE(p) << p.error().Message();
  auto st = RunSync((*p)->Initial());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ((*p)->VehicleType().String(), "HTTP");
  EXPECT_TRUE((*p)->Match(host("one.test")));
  EXPECT_FALSE((*p)->Match(host("two.test")));
  // From here on no call asks for an update; with an interval of one second the refresh loop has
  // to pick up the new body by itself.
  server.Route("/rules.yaml", 200, "payload:\n  - two.test\n  - three.test\n");
  // Polls against a deadline instead of sleeping a fixed time, so a quick refresh ends the wait
  // early and a missing one fails the check after ten seconds.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!(*p)->Match(host("two.test")) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE((*p)->Match(host("two.test")));
  // Needs no wait of its own: the content is replaced as a whole, so once two.test matches,
  // one.test is gone.
  EXPECT_FALSE((*p)->Match(host("one.test")));
  EXPECT_EQ((*p)->Count(), 2);
  // The downloaded copy is kept inside the home directory.
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("cache/remote.yaml")));
  // An update with the same body changes nothing and succeeds.
  EXPECT_TRUE(RunSync((*p)->Update()));
  EXPECT_EQ((*p)->Count(), 2);
}

}  // namespace
}  // namespace core::rules::provider
