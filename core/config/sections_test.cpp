/*
 * Checks each section parser on literal input: accepted values are read back, and refused ones are
 * compared with their error text, so a change of wording in the parsers shows up here. Sub-rule
 * cases go through parseSubRules, which exercises parseRules and the reference walk together.
 */
#include "core/config/sections.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "core/common/format/format.hpp"

namespace core::config {
namespace {

// Rule targets are checked by name only, so the table needs no adapters.
Proxies names(std::initializer_list<const char*> list) {
  Proxies p;
  for (const char* n : list) p[n] = nullptr;
  return p;
}

// One line for each way of cutting: MATCH without a payload, a plain rule in lower case with stray
// spaces, one with a param, and a logic rule whose payload holds commas.
TEST(ParseRules, SplitsLinesIntoNamePayloadTargetAndParams) {
  auto rules = parseRules({"MATCH,DIRECT", "domain-suffix , example.com , proxy",
                           "IP-CIDR,10.0.0.0/8,DIRECT, no-resolve", "AND,((NETWORK,UDP),(DST-PORT,53)),proxy"},
                          names({"DIRECT", "proxy"}), nullptr, "rules");
  ASSERT_TRUE(rules.has_value()) << rules.error().Message();
  ASSERT_EQ(rules->size(), 4u);
  EXPECT_EQ((*rules)[0]->RuleType(), constant::RuleType::Match);
  EXPECT_EQ((*rules)[0]->Adapter(), "DIRECT");
  EXPECT_EQ((*rules)[1]->Payload(), "example.com");
  EXPECT_EQ((*rules)[1]->Adapter(), "proxy");
  EXPECT_FALSE((*rules)[2]->ShouldResolveIP());
  EXPECT_EQ((*rules)[3]->Adapter(), "proxy");
}

// With two fields the second is the target, so CN is looked up as a proxy; a single field fails
// before any lookup, for logic and plain rules alike.
TEST(ParseRules, Errors) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"GEOIP,CN", "rules[0] [GEOIP,CN] error: proxy [CN] not found"},
      {"AND", "rules[0] [AND] error: format invalid"},
      {"DOMAIN", "rules[0] [DOMAIN] error: format invalid"},
      {"DOMAIN,a.example,nowhere", "rules[0] [DOMAIN,a.example,nowhere] error: proxy [nowhere] not found"},
      {"SUB-RULE,(NETWORK,TCP),missing",
       "rules[0] [SUB-RULE,(NETWORK,TCP),missing] error: sub-rule [missing] not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The sub-rule lists are null here, so the SUB-RULE case must report a missing target without
    // following the pointer.
    auto r = parseRules({c.line}, names({"DIRECT"}), nullptr, "rules");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto bad = parseRules({"NO-SUCH-TYPE,x,DIRECT"}, names({"DIRECT"}), nullptr, "rules");
  ASSERT_FALSE(bad.has_value());
  // The text after the prefix comes from rules::ParseRule, so only the part made by parseRules is
  // compared; rfind from position 0 can match only at the start.
  EXPECT_EQ(bad.error().Message().rfind("rules[0] [NO-SUCH-TYPE,x,DIRECT] error: ", 0), 0u) << bad.error().Message();
}

TEST(ParseSubRules, ReferencesAndCircles) {
  const Proxies proxies = names({"DIRECT"});
  // A list may name a list that comes after it in the document.
  auto ok = parseSubRules({{"a", {"SUB-RULE,(NETWORK,TCP),b"}}, {"b", {"MATCH,DIRECT"}}}, proxies);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ((*ok)->size(), 2u);

  // Both names exist before the lines are built, so each list parses and only the reference walk
  // refuses the pair.
  auto circle = parseSubRules({{"a", {"SUB-RULE,(NETWORK,TCP),b"}}, {"b", {"SUB-RULE,(NETWORK,UDP),a"}}}, proxies);
  ASSERT_FALSE(circle.has_value());
  EXPECT_EQ(circle.error().Message(), "sub-rule error: circular references [a->b->a]");

  auto self = parseSubRules({{"a", {"SUB-RULE,(NETWORK,TCP),a"}}}, proxies);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().Message(), "sub-rule error: circular references [a->a]");

  auto empty = parseSubRules({{"", {"MATCH,DIRECT"}}}, proxies);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "sub-rule name is empty");

  // Refused while list a is being built, hence the label and position from parseRules and not the
  // wording of the reference walk.
  auto missing = parseSubRules({{"a", {"SUB-RULE,(NETWORK,TCP),zz"}}}, proxies);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "sub-rules[a][0] [SUB-RULE,(NETWORK,TCP),zz] error: sub-rule [zz] not found");
}

// Lists that share descendants are walked once each: 40 levels where each list names the next
// twice (2^40 paths), and a plain chain of 1,000 lists, load at once; a circle at the far end of
// a long chain is still found and named.
TEST(ParseSubRules, SharedAndLongChainsLoadInLinearTime) {
  const Proxies proxies = names({"DIRECT"});
  // Builds lists s0 to s(n-1), each naming the next, once or twice. back makes the last list name
  // an earlier one: n = 4 and back = 1 give s0->s1->s2->s3->s1.
  auto chain = [](int n, bool twice, std::optional<int> back) {
    std::vector<std::pair<std::string, std::vector<std::string>>> raw;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> lines;
      const std::string next = i + 1 < n ? Sprintf("s%d", i + 1) : back ? Sprintf("s%d", *back) : "";
      if (!next.empty()) {
        lines.push_back("SUB-RULE,(NETWORK,TCP)," + next);
        if (twice) lines.push_back("SUB-RULE,(NETWORK,UDP)," + next);
      }
      lines.push_back("MATCH,DIRECT");
      raw.emplace_back(Sprintf("s%d", i), std::move(lines));
    }
    return raw;
  };
  // Forty lists hold only 78 references, 39 of them naming the next twice, so a walk that keeps
  // its done marks ends quickly.
  auto shared = parseSubRules(chain(40, true, std::nullopt), proxies);
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  auto longChain = parseSubRules(chain(1000, false, std::nullopt), proxies);
  ASSERT_TRUE(longChain.has_value()) << longChain.error().Message();
  EXPECT_EQ((*longChain)->size(), 1000u);
  auto circle = parseSubRules(chain(4, true, 1), proxies);
  ASSERT_FALSE(circle.has_value());
  // s0 leads into the circle without being part of it, and the message still lists it.
  EXPECT_EQ(circle.error().Message(), "sub-rule error: circular references [s0->s1->s2->s3->s1]");
}

TEST(ParseHosts, LocalhostAndBadValues) {
  // The trie refuses the second pattern while its address is valid, so the call must still
  // succeed.
  auto hosts = parseHosts({{"+.lan.example", "10.1.2.3"}, {"not a domain!", "10.9.9.9"}});
  ASSERT_TRUE(hosts.has_value()) << hosts.error().Message();
  // Absent from the input, so this comes from the entry parseHosts adds itself.
  const auto* local = hosts->Search("localhost");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->Data(), *common::net::ParseIP("127.0.0.1"));
  ASSERT_NE(hosts->Search("a.lan.example"), nullptr);
  EXPECT_EQ(hosts->Search("a.lan.example")->Data(), *common::net::ParseIP("10.1.2.3"));

  auto bad = parseHosts({{"x.example", "300.1.1.1"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "300.1.1.1 is not a valid IP");
}

TEST(ParseAuthentication, CutsAtTheFirstColonAndRefusesEntriesWithout) {
  auto users = parseAuthentication({"alice:pa:ss", "bob:"});
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].User, "alice");
  EXPECT_EQ((*users)[0].Pass, "pa:ss");
  EXPECT_EQ((*users)[1].User, "bob");
  EXPECT_EQ((*users)[1].Pass, "");
  // An entry without a colon may be a bare password: the error names its place, never its text.
  auto bad = parseAuthentication({"alice:x", "hunter2"});
  ASSERT_FALSE(bad.has_value());
  // Comparing the whole message also shows that the entry's text is not in it; the index counts
  // from 0.
  EXPECT_EQ(bad.error().Message(), "authentication[1]: user name and password must be joined by a colon");
}

TEST(ParsePortRange, Table) {
  auto ok = parsePortRange({"443", "443-80", "0-65535", "1-2-3"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[0], component::sniffer::PortRange(443, 443));
  // Written high to low, yet equal to the range from 80 to 443.
  EXPECT_EQ((*ok)[1], component::sniffer::PortRange(80, 443));
  EXPECT_EQ((*ok)[2], component::sniffer::PortRange(0, 65535));
  EXPECT_EQ((*ok)[3], component::sniffer::PortRange(1, 2));
  // In turn: an empty second port, an empty first port, a value above 65535, no number at all, a
  // leading space, which is not trimmed here, and a second port that is no number.
  for (std::string bad : {"80-", "-80", "65536", "http", " 80", "80-x"}) {
    SCOPED_TRACE(bad);
    auto r = parsePortRange({bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), bad + " format error");
  }
}

}  // namespace
}  // namespace core::config
