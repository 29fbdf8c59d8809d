/*
 * Turns the raw text of several profile sections into typed values, handing failures back as a
 * message ready to show. For sub-rules, parseSubRules first creates an entry for each name, then
 * runs parseRules on each list against that shared map, and calls verifySubRuleReferences only
 * once the lists are filled, since the walk follows the rules inside them. Hosts, users and port
 * ranges are independent of this path and of each other.
 */
#include "core/config/sections.hpp"

#include <charconv>
#include <map>
#include <string_view>

#include "core/common/format/format.hpp"
#include "core/common/utils/strings.hpp"
#include "core/log/log.hpp"

namespace core::config {

namespace {

using common::format::Errorf;

// Strips only the space character; tabs stay. The result views the caller's text, which must
// outlive it.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::vector<std::string> splitFields(std::string_view line) {
  // Gets at least one element even for an empty line, which is why parseRules can read fields[0]
  // before it checks the size. Empty fields are kept: "a,,b" gives "a", "", "b".
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    out.emplace_back(
        trimSpaces(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t from, size_t to, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "80x", and v is wider than 16 bits so that 65536
  // is seen as too large instead of wrapping to 0.
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines, const Proxies& proxies,
                                                  const rules::SubRulesPtr& subRules, std::string_view label) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    std::vector<std::string> fields = splitFields(line);
    const std::string name = common::utils::ToUpperASCII(fields[0]);
    std::string payload;
    std::string target;
    std::vector<std::string> params;
    const bool logic = name == "NOT" || name == "OR" || name == "AND" || name == "SUB-RULE";
    if (fields.size() < 2) return Fail(Errorf("%s[%d] [%s] error: format invalid", label, i, line));
    if (logic) {
      target = fields.back();
      // The split also cut the commas inside the payload, so they are put back:
      // "AND,((NETWORK,UDP),(DST-PORT,53)),proxy" makes six fields, and fields 1 to 4 give
      // "((NETWORK,UDP),(DST-PORT,53))" again.
      payload = join(fields, 1, fields.size() - 1, ",");
    } else {
      // Counted before the padding, which makes fields[2] and begin() + 3 valid for short lines
      // but hides how many fields the line had.
      const size_t written = fields.size();
      while (fields.size() < 4) fields.emplace_back();
      if (name == "MATCH" || written == 2) {
        // No payload here: "GEOIP,CN" takes CN as its target. After the padding, "MATCH,DIRECT"
        // passes two empty params to ParseRule.
        target = fields[1];
        params.assign(fields.begin() + 2, fields.end());
      } else {
        payload = fields[1];
        target = fields[2];
        params.assign(fields.begin() + 3, fields.end());
      }
    }
    if (!proxies.contains(target)) {
      if (name != "SUB-RULE") return Fail(Errorf("%s[%d] [%s] error: proxy [%s] not found", label, i, line, target));
      // Only the name is looked up, so a list that parseSubRules has created but not yet filled is
      // accepted.
      if (!subRules || !subRules->contains(target)) {
        return Fail(Errorf("%s[%d] [%s] error: sub-rule [%s] not found", label, i, line, target));
      }
    }
    for (auto& p : params) p = std::string(trimSpaces(p));
    auto rule = rules::ParseRule(name, payload, target, params, subRules);
    if (!rule) return Fail(Errorf("%s[%d] [%s] error: %s", label, i, line, rule.error().Message()));
    out.push_back(std::move(*rule));
  }
  return out;
}

Result<rules::SubRulesPtr> parseSubRules(const std::vector<std::pair<std::string, std::vector<std::string>>>& raw,
                                         const Proxies& proxies) {
  // A list may name any other list of the document: every name is known before any line is
  // built, so acceptance does not hang on the order the lists are read in. The lists named are
  // filled once all are built; the reference check below then rules out circles.
  auto lists = std::make_shared<rules::SubRules>();
  for (const auto& [name, lines] : raw) {
    if (name.empty()) return Fail("sub-rule name is empty");
    (*lists)[name];
  }
  for (const auto& [name, lines] : raw) {
    auto built = parseRules(lines, proxies, lists, Errorf("sub-rules[%s]", name).Message());
    if (!built) return Fail(built.error());
    (*lists)[name] = std::move(*built);
  }
  if (auto st = verifySubRuleReferences(*lists); !st) return Fail(st.error());
  return rules::SubRulesPtr(std::move(lists));
}

Status verifySubRuleReferences(const rules::SubRules& subRules) {
  // Depth first from each list in turn, without recursion: a list is walked once, whatever
  // number of lists lead to it; one met again while still on the path closes a circle.
  enum class Mark { onPath, done };
  // Keys view the names inside subRules, which stays unchanged during the walk. No mark means not
  // reached yet.
  std::map<std::string_view, Mark> marks;
  struct Frame {
    rules::SubRules::const_iterator list;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  for (auto root = subRules.begin(); root != subRules.end(); ++root) {
    if (marks.contains(root->first)) continue;
    marks[root->first] = Mark::onPath;
    stack.push_back({root});
    while (!stack.empty()) {
      // f may dangle once a push_back below grows the stack, so it must not be used after that;
      // name and list refer to the map's own element and stay valid.
      Frame& f = stack.back();
      const auto& [name, list] = *f.list;
      if (f.next == list.size()) {
        marks[name] = Mark::done;
        stack.pop_back();
        continue;
      }
      // Advanced before descending, so this list resumes at its next rule when the one it named is
      // popped.
      const size_t i = f.next++;
      if (list[i]->RuleType() != constant::RuleType::SubRules) continue;
      const std::string target = list[i]->Adapter();
      const auto it = subRules.find(target);
      // parseRules accepts a SUB-RULE target that is a proxy name, so a target can still be
      // missing from the lists here.
      if (it == subRules.end()) return Fail(Errorf("sub-rule[%d:%s] error: [%s] not found", i, name, target));
      const auto mark = marks.find(it->first);
      if (mark == marks.end()) {
        marks[it->first] = Mark::onPath;
        stack.push_back({it});
      } else if (mark->second == Mark::onPath) {
        std::vector<std::string> path;
        // The stack runs from the root to the current list, so the message also names the lists
        // that lead into the circle.
        for (const auto& on : stack) path.push_back(on.list->first);
        path.push_back(target);
        return Fail(Errorf("sub-rule error: circular references [%s]", join(path, 0, path.size(), "->")));
      }
    }
  }
  return {};
}

Result<Hosts> parseHosts(const std::vector<std::pair<std::string, std::string>>& raw) {
  Hosts hosts;
  // Goes in ahead of the document's entries, so that one for the same name comes after it; a
  // failure is logged and does not stop the load.
  if (auto st = hosts.Insert("localhost", *common::net::ParseIP("127.0.0.1")); !st) {
    log::Errorln("insert localhost to host error: %s", st.error());
  }
  for (const auto& [domain, text] : raw) {
    auto ip = common::net::ParseIP(text);
    if (!ip) return Fail(Errorf("%s is not a valid IP", text));
    (void)hosts.Insert(domain, *ip);  // a pattern the trie rejects is skipped
  }
  hosts.Optimize();
  return hosts;
}

Result<std::vector<component::auth::AuthUser>> parseAuthentication(const std::vector<std::string>& raw) {
  std::vector<component::auth::AuthUser> users;
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& entry = raw[i];
    const size_t colon = entry.find(':');
    if (colon == std::string::npos)
      return Fail(common::format::Errorf("authentication[%d]: user name and password must be joined by a colon", i));
    // Later colons belong to the password: "alice:pa:ss" gives "alice" and "pa:ss". Either side
    // may be empty.
    users.push_back({entry.substr(0, colon), entry.substr(colon + 1)});
  }
  return users;
}

Result<component::sniffer::PortRanges> parsePortRange(const std::vector<std::string>& raw) {
  component::sniffer::PortRanges out;
  for (const auto& entry : raw) {
    const size_t hyphen = entry.find('-');
    // Without a hyphen the count is npos and the whole entry is the port; for "-80" the part is
    // empty, which parsePort refuses.
    auto first = parsePort(std::string_view(entry).substr(0, hyphen));
    if (!first) return Fail(Errorf("%s format error", entry));
    uint16_t last = *first;
    if (hyphen != std::string::npos) {
      std::string_view rest = std::string_view(entry).substr(hyphen + 1);
      // Cuts at a second hyphen: "1-2-3" gives 1 and 2, and the 3 is not read.
      auto second = parsePort(rest.substr(0, rest.find('-')));
      if (!second) return Fail(Errorf("%s format error", entry));
      last = *second;
    }
    out.emplace_back(*first, last);
  }
  return out;
}

}  // namespace core::config
