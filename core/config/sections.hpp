// The small sections of the profile: rule lines, sub-rule lists, hosts, local users and port
// ranges, each turned into what the core reads.
//
//   auto rules = parseRules(raw.Rule, proxies, subRules, "rules");   // "rules[0] [...] error: ..."
//   auto ports = parsePortRange({"443-80"});                        // 80 to 443
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/component/auth/auth.hpp"
#include "core/component/sniffer/sniffer.hpp"
#include "core/component/trie/domain.hpp"
#include "core/constant/adapters.hpp"
#include "core/rules/parser.hpp"
#include "core/tunnel/proxies.hpp"

namespace core::config {

using Proxies = tunnel::ProxyTable;
using Hosts = component::trie::DomainTrie<common::net::IP>;

// Builds each rule line: fields split at commas and trimmed of spaces, the name upper-cased,
// the target checked against the proxies (or, for SUB-RULE, the sub-rule lists). label names
// the list in errors ("rules", "sub-rules[name]").
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines, const Proxies& proxies,
                                                  const rules::SubRulesPtr& subRules, std::string_view label);

// Every sub-rule list, then the check that SUB-RULE targets exist and never form a circle.
Result<rules::SubRulesPtr> parseSubRules(const std::vector<std::pair<std::string, std::vector<std::string>>>& raw,
                                         const Proxies& proxies);

// The target of each SUB-RULE rule exists and no list leads back to itself; the walk takes
// time linear in the number of references.
Status verifySubRuleReferences(const rules::SubRules& subRules);

// The hosts table: "localhost" is 127.0.0.1 unless the document says otherwise; a value that is
// no IP address fails with "%s is not a valid IP"; a pattern the trie rejects is skipped.
Result<Hosts> parseHosts(const std::vector<std::pair<std::string, std::string>>& raw);

// "user:pass" entries cut at the first colon. An entry without one fails with
// "authentication[%d]: ..." naming its position only, since the text holds a password.
Result<std::vector<component::auth::AuthUser>> parseAuthentication(const std::vector<std::string>& raw);

// "443" or "80-443" (either order); "%s format error" otherwise.
Result<component::sniffer::PortRanges> parsePortRange(const std::vector<std::string>& raw);

}  // namespace core::config
