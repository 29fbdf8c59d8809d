/*
 * Checks rule building from text to verdict: rules are built through ParseRule, then asked for a
 * match, for their payload, type and needs, or for the error text when building fails. Small
 * helpers make metadata with just the fields a case needs, and tables of cases drive the first
 * three tests. The later tests cover the nesting limits, logic inside logic, and sub-rule lists
 * that lead to one another. No test leaves state behind for the next, so their order does not
 * matter.
 */
#include "core/rules/parser.hpp"

#include <gtest/gtest.h>

#include "core/common/net/addr.hpp"
#include "core/rules/common/geo.hpp"
#include "core/rules/logic/logic.hpp"

namespace core::rules {
namespace {

using constant::Metadata;
using constant::RulePtr;

// Builds a rule with the target "P" and records a failure with the error text if that does not
// work. The failure does not end the calling test and the result is then null, so callers that
// loop over cases assert on the pointer before they use it.
RulePtr parse(std::string_view tp, std::string_view payload, std::vector<std::string> params = {},
              SubRulesPtr subs = nullptr) {
  auto r = ParseRule(tp, payload, "P", params, subs);
  EXPECT_TRUE(r) << tp << "," << payload << ": " << (r ? "" : r.error().Message());
  return r ? *r : nullptr;
}

// Gives the error text of a rule that should be refused. A rule that builds gives "no error", so a
// wrong success shows up as a readable text mismatch.
std::string parseError(std::string_view tp, std::string_view payload) {
  auto r = ParseRule(tp, payload, "P", {}, nullptr);
  return r ? "no error" : r.error().Message();
}

// Metadata with a host and no address, as a connection looks before its name is resolved.
Metadata host(std::string h) {
  Metadata m;
  m.Host = std::move(h);
  return m;
}

// The parsed address is dereferenced without a check, so ip must be a valid literal. The port is
// text, as it is in the metadata.
Metadata dst(std::string ip, std::string port = "80") {
  Metadata m;
  m.DstIP = *core::common::net::ParseIP(ip);
  m.DstPort = std::move(port);
  return m;
}

// One row: the rule to build, the connection to show it, and whether it should match.
struct MatchCase {
  std::string type, payload;
  Metadata m;
  bool want;
};

TEST(ParseRule, BasicTypesMatch) {
  // The two names differ on purpose: a suffix rule for example.com can match this connection
  // through SniffHost but not through Host.
  Metadata sniffed = host("other.test");
  sniffed.SniffHost = "a.example.com";
  Metadata udp = dst("1.1.1.1");
  udp.NetWork = constant::NetWork::UDP;
  Metadata src;
  src.SrcIP = *core::common::net::ParseIP("10.1.2.3");
  src.SrcPort = "5353";
  Metadata proc;
  // The mixed case here, against lower-case payloads in the table, shows that process names and
  // paths are compared without regard to case.
  proc.Process = "Firefox.EXE";
  proc.ProcessPath = "/usr/lib/Firefox";
  // These four share a host and differ in Type alone, so the IN-TYPE rows depend on nothing else.
  // The payload "socks/http" has to accept both SOCKS versions and HTTP, and refuse TUN.
  Metadata socks4 = host("x"), socks5 = host("x"), http = host("x"), tun = host("x");
  socks4.Type = constant::Type::SOCKS4;
  socks5.Type = constant::Type::SOCKS5;
  http.Type = constant::Type::HTTP;
  tun.Type = constant::Type::TUN;
  Metadata inPort = host("x");
  inPort.InPort = "7890";

  const std::vector<MatchCase> cases = {
      {"DOMAIN", "Example.COM", host("example.com"), true},
      {"DOMAIN", "example.com", host("a.example.com"), false},
      {"DOMAIN-SUFFIX", "Example.COM", host("example.com"), true},
      {"DOMAIN-SUFFIX", "example.com", host("a.b.example.com"), true},
      {"DOMAIN-SUFFIX", "example.com", host("badexample.com"), false},
      {"DOMAIN-SUFFIX", "example.com", host("A.EXAMPLE.COM"), false},  // hosts arrive lower-cased
      {"DOMAIN-SUFFIX", "example.com", sniffed, true},                 // the sniffed host decides
      {"DOMAIN-KEYWORD", "GooG", host("www.google.com"), true},
      {"DOMAIN-KEYWORD", "goog", host("www.example.com"), false},
      {"DOMAIN", "bücher.example", host("xn--bcher-kva.example"), true},
      {"IP-CIDR", "10.0.0.0/8", dst("10.9.8.7"), true},
      {"IP-CIDR", "10.0.0.0/8", dst("11.0.0.1"), false},
      {"IP-CIDR", "10.0.0.0/8", dst("::ffff:10.0.0.1"), false},  // a mapped address is IPv6 here
      {"IP-CIDR", "10.0.0.0/8", host("10.0.0.1"), false},        // no address: no match
      {"IP-CIDR6", "2001:db8::/32", dst("2001:db8::1"), true},
      {"SRC-IP-CIDR", "10.0.0.0/8", src, true},
      {"IP-SUFFIX", "0.0.0.5/8", dst("192.168.7.5"), true},
      {"IP-SUFFIX", "0.0.0.5/8", dst("192.168.7.6"), false},
      {"IP-SUFFIX", "1.2.3.4/32", dst("1.2.3.4"), true},
      {"IP-SUFFIX", "1.2.3.4/32", dst("1.2.3.5"), false},
      {"IP-SUFFIX", "0.0.0.5/8", dst("::5"), false},
      {"IP-SUFFIX", "0.0.0.5/0", dst("8.8.8.8"), true},
      {"SRC-IP-SUFFIX", "0.0.0.3/8", src, true},
      {"DST-PORT", "80/443/8000-9000", dst("1.1.1.1", "80"), true},
      {"DST-PORT", "80/443/8000-9000", dst("1.1.1.1", "8500"), true},
      {"DST-PORT", "80/443/8000-9000", dst("1.1.1.1", "9000"), true},
      {"DST-PORT", "80/443/8000-9000", dst("1.1.1.1", "9001"), false},
      {"DST-PORT", "9000-8000", dst("1.1.1.1", "8000"), true},
      {"DST-PORT", "[ 53 ]", dst("1.1.1.1", "53"), true},
      {"SRC-PORT", "5353", src, true},
      {"IN-PORT", "7890", inPort, true},
      {"PROCESS-NAME", "firefox.exe", proc, true},
      {"PROCESS-PATH", "/usr/lib/firefox", proc, true},
      {"PROCESS-NAME", "chrome", proc, false},
      {"NETWORK", "uDp", udp, true},
      {"NETWORK", "tcp", udp, false},
      {"IN-TYPE", "socks/http", socks4, true},
      {"IN-TYPE", "socks/http", socks5, true},
      {"IN-TYPE", "socks/http", http, true},
      {"IN-TYPE", "socks/http", tun, false},
      {"GEOIP", "LAN", dst("192.168.1.1"), true},
      {"GEOIP", "lan", dst("127.0.0.1"), true},
      {"GEOIP", "LAN", dst("::1"), true},
      {"GEOIP", "LAN", dst("224.0.0.1"), true},
      {"GEOIP", "LAN", dst("169.254.0.1"), true},
      {"GEOIP", "LAN", dst("0.0.0.0"), true},
      {"GEOIP", "LAN", dst("fc00::1"), true},
      {"GEOIP", "LAN", dst("8.8.8.8"), false},
      {"GEOIP", "LAN", host("router.lan"), false},
      {"MATCH", "", host("anything"), true},
  };
  for (const auto& c : cases) {
    RulePtr r;
    if (c.type == "GEOIP") {
      // LAN needs no geodata: build it without the file check.
      r = std::make_shared<common::GEOIP>(c.payload, "P", false, nullptr, 0);
    } else {
      r = parse(c.type, c.payload);
    }
    // Ends the test on a null rule, because the next line dereferences it.
    ASSERT_TRUE(r) << c.type << "," << c.payload;
    // The target comes back as a string view, so it is compared while r still holds the rule.
    auto [ok, target] = r->Match(c.m);
    EXPECT_EQ(ok, c.want) << c.type << "," << c.payload << " host=" << c.m.Host;
    // The target carries meaning only with a match, so it is left unchecked otherwise.
    if (ok) {
      EXPECT_EQ(target, "P") << c.type;
    }
  }
}

// Checks what a built rule reports about itself: the payload after normalising, the type's printed
// name, and whether it needs the address resolved or the process found before matching.
TEST(ParseRule, PayloadTypeAndNeeds) {
  // The two flags are the expected answers of ShouldResolveIP and ShouldFindProcess.
  struct Case {
    std::string type, payload;
    std::vector<std::string> params;
    std::string wantPayload, wantType;
    bool resolve, process;
  };
  const std::vector<Case> cases = {
      {"DOMAIN-SUFFIX", "Example.COM", {}, "example.com", "DomainSuffix", false, false},
      {"DOMAIN", "bücher.example", {}, "bücher.example", "Domain", false, false},
      {"IP-CIDR", "10.1.2.3/8", {}, "10.1.2.3/8", "IPCIDR", true, false},
      {"IP-CIDR", "10.0.0.0/8", {"x", "no-resolve"}, "10.0.0.0/8", "IPCIDR", false, false},
      {"IP-CIDR", "10.0.0.0/8", {" no-resolve"}, "10.0.0.0/8", "IPCIDR", true, false},
      {"SRC-IP-CIDR", "10.0.0.0/8", {}, "10.0.0.0/8", "SrcIPCIDR", false, false},
      {"IP-SUFFIX", "0.0.0.5/8", {}, "0.0.0.5/8", "IPSuffix", true, false},
      {"DST-PORT", "80/443", {}, "80/443", "DstPort", false, false},
      {"PROCESS-NAME", "curl", {}, "curl", "Process", false, true},
      {"PROCESS-PATH", "/usr/bin/curl", {}, "/usr/bin/curl", "ProcessPath", false, true},
      {"NETWORK", "UDP", {}, "udp", "Network", false, false},
      {"IN-TYPE", "socks/http", {}, "SOCKS/HTTP", "InType", false, false},
      {"MATCH", "", {}, "", "Match", false, false},
      {"AND",
       "((DOMAIN-SUFFIX,a.test),(NETWORK,UDP))",
       {},
       "((DomainSuffix,a.test) && (Network,udp))",
       "AND",
       false,
       false},
      {"OR", "((DOMAIN,a.test),(IP-CIDR,1.0.0.0/8))", {}, "((Domain,a.test) || (IPCIDR,1.0.0.0/8))", "OR", true, false},
      {"NOT", "((DOMAIN,a.test))", {}, "(!(Domain,a.test))", "NOT", false, false},
      {"AND", "((PROCESS-NAME,curl),(NETWORK,TCP))", {}, "((Process,curl) && (Network,tcp))", "AND", false, true},
  };
  for (const auto& c : cases) {
    RulePtr r = parse(c.type, c.payload, c.params);
    ASSERT_TRUE(r) << c.type;
    EXPECT_EQ(r->Payload(), c.wantPayload) << c.type;
    EXPECT_EQ(r->RuleType().String(), c.wantType) << c.type;
    EXPECT_EQ(r->ShouldResolveIP(), c.resolve) << c.type << "," << c.payload;
    EXPECT_EQ(r->ShouldFindProcess(), c.process) << c.type << "," << c.payload;
    EXPECT_EQ(r->Adapter(), "P");
  }
}

// Pins the exact error texts, including those that come up from an inner rule: the bad prefix
// inside the last AND row gives the same "payloadRule error" as it does on its own.
TEST(ParseRule, Errors) {
  // The columns are type, payload and expected text. The bracket rows separate three mistakes: no
  // outer brackets at all, one closing bracket too few, and one too many. The port row lists 29
  // entries, one above the limit.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"UID", "1000", "uid rule not support this platform"},
      {"FOO", "x", "unsupported rule type FOO"},
      {"domain", "x", "unsupported rule type domain"},
      {"IP-CIDR", "10.0.0.0", "payloadRule error"},
      {"IP-CIDR", "10.0.0.0/33", "payloadRule error"},
      {"IP-SUFFIX", "nonsense", "payloadRule error"},
      {"DST-PORT", "1-2-3", "payloadRule error"},
      {"DST-PORT", "70000", "payloadRule error"},
      {"DST-PORT", "/", "payloadRule error"},
      {"DST-PORT", "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29",
       "payloadRule error, too many ports to use, maximum support 28 ports"},
      {"NETWORK", "icmp", "unsupported network type, only TCP/UDP"},
      {"IN-TYPE", "", "unknown type: "},
      {"IN-TYPE", "socks/ftp", "unknown type: FTP"},
      {"RULE-SET", "nowhere", "rule set nowhere not found"},
      {"AND", "DOMAIN,a.test", "payload format error"},
      {"AND", "((DOMAIN,a.test)", "format error is missing )"},
      {"AND", "((DOMAIN,a.test)))", "missing '('"},
      {"AND", "((DOMAIN))", "[DOMAIN] format is error"},
      {"AND", "((MATCH,x))", "unsupported rule type [MATCH] on logic rule"},
      {"OR", "((SUB-RULE,(DOMAIN,x)))", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND", "((domain,a.test))", "unsupported rule type domain"},
      {"NOT", "((DOMAIN,a),(DOMAIN,b))", "not rule must contain one rule"},
      // A single rule without its inner brackets names no inner rule: refused, not a catch-all.
      {"AND", "(DOMAIN,a.test)", "logic rule must contain at least one rule"},
      {"OR", "(DOMAIN,a.test)", "logic rule must contain at least one rule"},
      {"AND", "((IP-CIDR,bad))", "payloadRule error"},
  };
  for (const auto& [tp, payload, want] : cases) EXPECT_EQ(parseError(tp, payload), want) << tp << "," << payload;
  // The 28-port limit itself is allowed.
  EXPECT_TRUE(ParseRule("DST-PORT", "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28", "P",
                        {}, nullptr));
}

// Builds the payload of an outer AND so that the whole rule has the given depth. The loop wraps
// the domain rule depth - 1 times, and the outer AND supplies the last level. For depth 2 the
// result is "((AND,((DOMAIN,deep.test))))".
std::string nested(int depth) {
  std::string p = "(DOMAIN,deep.test)";
  for (int i = 1; i < depth; i++) p = "(AND,(" + p + "))";
  return "(" + p + ")";
}

// Checks both sides of the depth limit, then two very large payloads: one that is deep and must be
// refused, and one that is flat and must be accepted.
TEST(Logic, NestingIsBounded) {
  // depth counts the outer AND too: 32 levels are fine, 33 are refused.
  EXPECT_TRUE(ParseRule("AND", nested(logic::maxLogicDepth), "P", {}, nullptr));
  // One level more than the accepted case above, so a limit that is off by one fails either here
  // or there.
  auto deep = ParseRule("AND", nested(logic::maxLogicDepth + 1), "P", {}, nullptr);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "logic rule nested deeper than 32 levels");
  // A line 100,000 levels deep is refused while its brackets are read, before any level is
  // parsed: the bracket scan itself stops at the bound.
  std::string open, close;
  // The opening and closing parts are collected apart and joined once, which keeps building the
  // text linear. The loop adds 99,999 inner levels and the outer AND makes 100,000.
  for (int i = 1; i < 100000; i++) {
    open += "(AND,(";
    close += "))";
  }
  const std::string huge = "(" + open + "(DOMAIN,deep.test)" + close + ")";
  // Calls the bracket scan directly, so the refusal is shown to come from the scan itself and not
  // from the parsing that follows it.
  auto scan = logic::format(huge);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().Message(), "logic rule nested deeper than 32 levels");
  // The same text through the full path must give the same error.
  auto refused = ParseRule("AND", huge, "P", {}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "logic rule nested deeper than 32 levels");
  // Brackets of the inner rules' own payloads have room beside the levels.
  EXPECT_TRUE(logic::format(std::string(logic::maxBracketDepth, '(') + std::string(logic::maxBracketDepth, ')')));
  // A huge flat payload parses in one pass.
  std::string flat = "(";
  for (int i = 0; i < 20000; i++) flat += "(DOMAIN,h" + std::to_string(i) + ".test),";
  // The loop leaves a comma after the last rule, and replacing it with the closing bracket
  // completes the list.
  flat.back() = ')';
  auto r = ParseRule("OR", flat, "P", {}, nullptr);
  ASSERT_TRUE(r);
  // Host h19999 belongs to the last of the 20,000 rules, so a match proves that the list was read
  // to its end.
  EXPECT_TRUE((*r)->Match(host("h19999.test")).first);
}

TEST(Logic, MatchAndNestedLogic) {
  Metadata udp = host("a.test");
  udp.NetWork = constant::NetWork::UDP;
  // NetWork is left at its default, which the NETWORK,TCP rule further down accepts as TCP.
  Metadata tcp = host("a.test");
  auto andRule = parse("AND", "((DOMAIN-SUFFIX,a.test),(NETWORK,UDP))");
  EXPECT_TRUE(andRule->Match(udp).first);
  EXPECT_FALSE(andRule->Match(tcp).first);
  auto notRule = parse("NOT", "((DOMAIN,a.test))");
  EXPECT_FALSE(notRule->Match(tcp).first);
  EXPECT_TRUE(notRule->Match(host("b.test")).first);
  // Reads as (a.test or b.test) and TCP. The outer AND must split its payload at the comma between
  // its two rules and not at the commas inside the OR.
  auto nestedRule = parse("AND", "((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,TCP))");
  // The inner rules are reachable through the Logic class only, hence the cast. The pointer is
  // borrowed from nestedRule, which must stay alive while it is used.
  auto* logic = dynamic_cast<const logic::Logic*>(nestedRule.get());
  ASSERT_NE(logic, nullptr);
  ASSERT_EQ(logic->Rules().size(), 2u);
  EXPECT_EQ(logic->Rules()[0]->RuleType(), constant::RuleType::OR);
  EXPECT_TRUE(nestedRule->Match(host("b.test")).first);
  // The host satisfies the OR, so it is the network condition that refuses this one.
  EXPECT_FALSE(nestedRule->Match(udp).first);
}

// Checks that a SUB-RULE treats its target as the name of a rule list and answers with the target
// of the rule that matches there, also when that list leads on to a second one.
TEST(Logic, SubRules) {
  // Both lists live in one shared map, which is also handed to the rules that look names up in it.
  // "inner" is filled before the rule that names it is built.
  auto subs = std::make_shared<SubRules>();
  (*subs)["inner"] = {*ParseRule("DOMAIN", "x.test", "DIRECT", {}, nullptr)};
  (*subs)["outer"] = {*ParseRule("SUB-RULE", "(NETWORK,TCP)", "inner", {}, subs),
                      *ParseRule("IP-CIDR", "10.0.0.0/8", "proxy", {}, nullptr)};
  auto r = ParseRule("SUB-RULE", "(DOMAIN-SUFFIX,test)", "outer", {}, subs);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Payload(), "(DOMAIN-SUFFIX,test)");
  EXPECT_EQ((*r)->RuleType().String(), "SubRules");
  EXPECT_TRUE((*r)->ShouldResolveIP());  // the list holds an address rule
  // The host x.test meets the suffix condition and enters "outer". There the TCP condition holds
  // and leads to "inner", whose DOMAIN rule matches and supplies DIRECT.
  auto [ok, target] = (*r)->Match(host("x.test"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(target, "DIRECT");  // through two lists
  // The condition holds but no rule of the list matches: no match, the outer list goes on.
  EXPECT_FALSE((*r)->Match(host("y.test")).first);
  // Here the condition itself fails, since x.example does not end in "test", so the list is not
  // entered.
  EXPECT_FALSE((*r)->Match(host("x.example")).first);
  // Two conditions side by side are refused, so a combined condition has to be written as one
  // logic rule.
  EXPECT_EQ(parseError("SUB-RULE", "(DOMAIN,a),(DOMAIN,b)"), "Sub-Rule rule must contain one rule");
}

}  // namespace
}  // namespace core::rules
