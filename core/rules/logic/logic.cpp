/*
 * Turns bracketed text into a tree of rules and evaluates that tree for a connection. Each New
 * function goes through parsePayload, which takes the bracket pairs from format, picks the
 * outermost and hands their contents to payloadToRule. That either calls back into newLogic one
 * level deeper or uses the caller's parser for a plain rule. Match then walks the finished tree
 * and stops as soon as the result is settled; the adapters of inner rules are left empty, as only
 * the outer rule's is returned.
 */
#include "core/rules/logic/logic.hpp"

#include <algorithm>

#include "core/common/format/format.hpp"

namespace core::rules::logic {

namespace {

using constant::RuleType;

// Some line holds a '(' with a ')' after it.
bool hasBracketPair(std::string_view s) {
  for (size_t start = 0; start <= s.size();) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The first '(' is enough to test: a ')' that follows a later '(' follows this one too.
    size_t open = line.find('(');
    if (open != std::string_view::npos && line.find(')', open + 1) != std::string_view::npos) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

// Declared ahead because newLogic, parsePayload and payloadToRule call one another in a circle.
Result<std::shared_ptr<Logic>> newLogic(std::string_view payload, std::string adapter, RuleType type,
                                        const RuleParser& parse, int depth);

Result<RulePtr> payloadToRule(std::string_view text, const RuleParser& parse, int depth) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return Fail(Errorf("[%s] format is error", text));
  std::string_view tp = text.substr(0, comma), rest = text.substr(comma + 1);
  if (tp == "AND" || tp == "OR" || tp == "NOT") {
    const RuleType t = tp == "AND" ? RuleType::AND : tp == "OR" ? RuleType::OR : RuleType::NOT;
    auto r = newLogic(rest, "", t, parse, depth + 1);
    if (!r) return Fail(r.error());
    return RulePtr(*r);
  }
  // A sub-rule needs the table of lists, and the parser call below passes none.
  if (tp == "MATCH" || tp == "SUB-RULE") return Fail(Errorf("unsupported rule type [%s] on logic rule", tp));
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t at = rest.find(',', start);
    parts.emplace_back(rest.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  std::string inner = std::move(parts.front());
  parts.erase(parts.begin());
  return parse(tp, inner, "", parts, nullptr);
}

// The inner rules: the outermost bracket pairs, except one that spans the whole payload.
Result<std::vector<RulePtr>> parsePayload(std::string_view payload, const RuleParser& parse, int depth) {
  if (depth > maxLogicDepth) return Fail(Errorf("logic rule nested deeper than %d levels", maxLogicDepth));
  auto ranges = format(payload);
  if (!ranges) return Fail(ranges.error());
  std::vector<RulePtr> rules;
  // Chosen pairs never overlap and come in start order, so a pair lies inside a chosen one
  // exactly when it starts before the last chosen pair ends.
  std::optional<size_t> chosenEnd;
  for (const Range& r : *ranges) {
    // In "((A,1),(B,2))" the pairs are 0-12, 1-5 and 7-11. The first spans all 13 bytes and is
    // skipped, the other two are chosen. The subtraction cannot wrap, since format refuses an
    // empty payload.
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    if (chosenEnd && r.start < *chosenEnd) continue;
    chosenEnd = r.end;
    auto rule = payloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse, depth);
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::string joined(const std::vector<RulePtr>& rules, std::string_view sep) {
  std::string out = "(";
  for (size_t i = 0; i < rules.size(); i++) {
    if (i > 0) out += sep;
    out += Sprintf("(%s,%s)", rules[i]->RuleType().String(), rules[i]->Payload());
  }
  return out + ")";
}

Result<std::shared_ptr<Logic>> newLogic(std::string_view payload, std::string adapter, RuleType type,
                                        const RuleParser& parse, int depth) {
  auto rules = parsePayload(payload, parse, depth);
  if (!rules) return Fail(rules.error());
  // Match reads front() for NOT without looking at the size, so exactly one inner rule must be
  // ensured here.
  if (type == RuleType::NOT && rules->size() != 1) return Fail(Error("not rule must contain one rule"));
  if (rules->empty()) return Fail(Error("logic rule must contain at least one rule"));
  // The parent wants a look-up if one inner rule does. This is settled once, while the rule is
  // built, so later queries only read a flag.
  bool needIP = false, needProcess = false;
  for (const auto& r : *rules) {
    needIP = needIP || r->ShouldResolveIP();
    needProcess = needProcess || r->ShouldFindProcess();
  }
  std::string text;
  if (type == RuleType::NOT) {
    text = Sprintf("(!(%s,%s))", rules->front()->RuleType().String(), rules->front()->Payload());
  } else {
    text = joined(*rules, type == RuleType::AND ? " && " : " || ");
  }
  return std::make_shared<Logic>(std::move(text), std::move(adapter), type, std::move(*rules), nullptr, needIP,
                                 needProcess);
}

}  // namespace

Result<std::vector<Range>> format(std::string_view payload) {
  if (!hasBracketPair(payload)) return Fail(Error("payload format error"));
  std::vector<Range> stack;
  std::vector<Range> pairs;
  size_t opened = 0;
  for (size_t i = 0; i < payload.size(); i++) {
    if (payload[i] == '(') {
      // Refused in this one pass, before any level is parsed: a line nested far too deep
      // costs no more than reading it.
      if (stack.size() == maxBracketDepth) {
        return Fail(Errorf("logic rule nested deeper than %d levels", maxLogicDepth));
      }
      stack.push_back(Range{.start = i, .index = opened++});
    } else if (payload[i] == ')') {
      // A ')' with nothing open is refused at once, so stack.back() below has an element to read.
      if (stack.empty()) return Fail(Error("missing '('"));
      Range top = stack.back();
      stack.pop_back();
      top.end = i;
      pairs.push_back(top);
    }
  }
  if (!stack.empty()) return Fail(Error("format error is missing )"));
  // Pairs are stored as they close: "((a)(b))" yields numbers 1, 2, 0. parsePayload needs them by
  // opening bracket, so that an outer pair comes before those inside it.
  std::sort(pairs.begin(), pairs.end(), [](const Range& a, const Range& b) { return a.index < b.index; });
  return pairs;
}

// The returned name is a view into the string of the rule that supplied it and lasts only as long
// as that rule.
std::pair<bool, std::string_view> Logic::Match(const Metadata& m) const {
  switch (ruleType_) {
    case RuleType::AND:
      for (const auto& r : rules_) {
        if (!r->Match(m).first) return {false, {}};
      }
      return {true, adapter_};
    case RuleType::OR:
      for (const auto& r : rules_) {
        if (r->Match(m).first) return {true, adapter_};
      }
      return {false, {}};
    case RuleType::NOT:
      if (rules_.front()->Match(m).first) return {false, {}};
      return {true, adapter_};
    // Here adapter_ names a list, not a target. Once the condition holds, the first matching rule
    // of that list decides and its own adapter is returned. If the lists are gone, the name is
    // unknown or no rule in the list matches, the whole rule counts as no match.
    case RuleType::SubRules: {
      if (!rules_.front()->Match(m).first) return {false, {}};
      auto subRules = subRules_.lock();
      if (!subRules) return {false, {}};
      auto it = subRules->find(adapter_);
      if (it == subRules->end()) return {false, {}};
      for (const auto& r : it->second) {
        if (auto got = r->Match(m); got.first) return got;
      }
      return {false, {}};
    }
    default:
      return {false, {}};
  }
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string adapter, const RuleParser& parse) {
  return newLogic(payload, std::move(adapter), RuleType::AND, parse, 1);
}
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string adapter, const RuleParser& parse) {
  return newLogic(payload, std::move(adapter), RuleType::OR, parse, 1);
}
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string adapter, const RuleParser& parse) {
  return newLogic(payload, std::move(adapter), RuleType::NOT, parse, 1);
}

Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string adapter, SubRulesPtr subRules,
                                          const RuleParser& parse) {
  // parsePayload skips a pair that spans the whole text, so a lone "(DOMAIN,a.test)" would give no
  // rules. With one more pair around it, the added pair is skipped and the condition is found.
  const std::string wrapped = Sprintf("(%s)", payload);
  auto rules = parsePayload(wrapped, parse, 1);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail(Error("Sub-Rule rule must contain one rule"));
  bool needIP = false, needProcess = false;
  // The flags come from the rules the named list holds at this moment, so the list has to be
  // filled before this call for them to count.
  if (subRules) {
    if (auto it = subRules->find(adapter); it != subRules->end()) {
      for (const auto& r : it->second) {
        needIP = needIP || r->ShouldResolveIP();
        needProcess = needProcess || r->ShouldFindProcess();
      }
    }
  }
  // Stores the payload as given, without the added brackets.
  return std::make_shared<Logic>(std::string(payload), std::move(adapter), RuleType::SubRules, std::move(*rules),
                                 std::move(subRules), needIP, needProcess);
}

}  // namespace core::rules::logic
