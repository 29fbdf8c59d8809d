/*
 * Turns the text lines of a rule list into a matcher, in one of three forms: a domain trie, a CIDR
 * trie or a list of parsed rules. newStrategy picks the form; OnUpdate then builds a fresh
 * container, skips lines that fail to parse with a warning, and publishes the result through an
 * atomic shared_ptr. Match loads that pointer once and works on the snapshot, so it can run during
 * an update and sees either the old set or the new one whole. Before the first update there is no
 * snapshot and nothing matches.
 */
#include <variant>

#include "core/common/utils/strings.hpp"
#include "core/component/trie/domain.hpp"
#include "core/component/trie/ipcidr_trie.hpp"
#include "core/log/log.hpp"
#include "core/rules/common/idna.hpp"
#include "core/rules/common/ipcidr.hpp"
#include "core/rules/provider/provider.hpp"

namespace core::rules::provider {

namespace {

namespace trie = component::trie;

// Keeps empty fields: "a,,b" gives "a", "", "b", and an empty line gives one empty field. The
// result therefore has at least one element, which lets OnUpdate read parts[0] unchecked.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

class domainStrategy final : public ruleStrategy {
 public:
  using Set = trie::DomainTrie<std::monostate>;
  int Count() const override { return count_.load(); }
  bool Match(const Metadata& m) const override {
    auto set = domainRules_.load(std::memory_order_acquire);
    return set && set->Search(m.RuleHost()) != nullptr;
  }
  void OnUpdate(const std::vector<std::string>& lines) override {
    auto set = std::make_shared<Set>();
    int count = 0;
    for (const auto& line : lines) {
      // Hosts reach rules lower-cased, so the set is kept lower-cased too.
      std::string d = core::common::utils::ToLowerASCII(common::ToASCII(line));
      if (!set->Insert(d, {})) {
        log::Warnln("invalid domain:[%s]", shortForLog(line));
        continue;
      }
      count++;
    }
    // Has to happen while the set is still private to this update; once stored, it is shared as
    // const with concurrent Match calls.
    set->Optimize();
    domainRules_.store(std::move(set), std::memory_order_release);
    count_.store(count);
  }
  bool ShouldFindProcess() const override { return false; }
  bool ShouldResolveIP() const override { return false; }

 private:
  std::atomic<int> count_{0};
  std::atomic<std::shared_ptr<const Set>> domainRules_;
};

class ipcidrStrategy final : public ruleStrategy {
 public:
  int Count() const override { return count_.load(); }
  bool Match(const Metadata& m) const override {
    auto t = trie_.load(std::memory_order_acquire);
    // A connection whose destination address is not known yet does not match; ShouldResolveIP is
    // how this strategy asks for one.
    return t && m.DstIP && t->IsContain(common::BytesOf(m.DstIP).Span());
  }
  void OnUpdate(const std::vector<std::string>& lines) override {
    auto t = std::make_shared<trie::IpCidrTrie>();
    int count = 0;
    for (const auto& line : lines) {
      if (!t->AddIpCidrForString(line)) {
        log::Warnln("invalid Ipcidr:[%s]", shortForLog(line));
        continue;
      }
      count++;
    }
    trie_.store(std::move(t), std::memory_order_release);
    count_.store(count);
    // A list left with no valid range has no use for an address, so the request to resolve is
    // withdrawn.
    shouldResolveIP_.store(count > 0);
  }
  bool ShouldFindProcess() const override { return false; }
  bool ShouldResolveIP() const override { return shouldResolveIP_.load(); }

 private:
  std::atomic<int> count_{0};
  std::atomic<bool> shouldResolveIP_{false};
  std::atomic<std::shared_ptr<const trie::IpCidrTrie>> trie_;
};

class classicalStrategy final : public ruleStrategy {
 public:
  explicit classicalStrategy(RuleParser parse) : parse_(std::move(parse)) {}
  int Count() const override { return count_.load(); }
  bool Match(const Metadata& m) const override {
    auto rules = rules_.load(std::memory_order_acquire);
    if (!rules) return false;
    for (const auto& r : *rules) {
      // The first hit decides, so the order of the rules affects the cost but not the answer.
      if (r->Match(m).first) return true;
    }
    return false;
  }
  void OnUpdate(const std::vector<std::string>& lines) override {
    auto rules = std::make_shared<std::vector<RulePtr>>();
    bool needIP = false;
    for (const auto& line : lines) {
      auto parts = splitAll(line, ',');
      std::string tp, payload;
      std::vector<std::string> params;
      if (parts.size() > 2 && (parts[0] == "AND" || parts[0] == "OR" || parts[0] == "NOT")) {
        // A logic payload holds its inner rules' commas: it is the whole rest of the line.
        tp = std::move(parts[0]);
        // The +1 skips the comma. For "AND,((A,b),(C,d))" tp has 3 characters and the payload is
        // "((A,b),(C,d))", whereas parts[1] would be just "((A".
        payload = line.substr(tp.size() + 1);
      } else if (parts.size() == 1) {
        // A line without a comma has no type: the parser gets an empty tp and the line as payload.
        payload = std::move(parts[0]);
      } else {
        tp = std::move(parts[0]);
        payload = std::move(parts[1]);
        params.assign(std::make_move_iterator(parts.begin() + 2), std::make_move_iterator(parts.end()));
      }
      if (tp == "PROCESS-NAME") shouldFindProcess_.store(true);
      // These two types are refused here, before the parser sees them, and take the same
      // warn-and-skip path as a parse failure.
      Result<RulePtr> r = (tp == "MATCH" || tp == "SUB-RULE")
                              ? Result<RulePtr>(Fail(Error("unsupported rule type on rule-set")))
                              : parse_(tp, payload, "", params, nullptr);
      if (!r) {
        log::Warnln("parse rule error:[%s]", shortForLog(r.error().Message()));
        continue;
      }
      if ((*r)->ShouldFindProcess()) shouldFindProcess_.store(true);
      needIP = needIP || (*r)->ShouldResolveIP();
      rules->push_back(std::move(*r));
    }
    // Taken before the move below, which leaves rules null.
    const int count = static_cast<int>(rules->size());
    rules_.store(std::move(rules), std::memory_order_release);
    count_.store(count);
    shouldResolveIP_.store(needIP);
  }
  bool ShouldFindProcess() const override { return shouldFindProcess_.load(); }
  bool ShouldResolveIP() const override { return shouldResolveIP_.load(); }

 private:
  RuleParser parse_;
  std::atomic<int> count_{0};
  std::atomic<bool> shouldResolveIP_{false};
  std::atomic<bool> shouldFindProcess_{false};
  std::atomic<std::shared_ptr<const std::vector<RulePtr>>> rules_;
};

}  // namespace

ruleStrategyPtr newStrategy(cp::RuleType behavior, RuleParser parse) {
  switch (behavior) {
    case cp::RuleType::Domain:
      return std::make_shared<domainStrategy>();
    case cp::RuleType::IPCIDR:
      return std::make_shared<ipcidrStrategy>();
    // Any other behavior falls to the classical form, the one that uses the parser.
    default:
      return std::make_shared<classicalStrategy>(std::move(parse));
  }
}

// Makes a list line printable on one log line. The limit counts input bytes, and an escaped byte
// takes four characters, so the output can be longer than maxLoggedLine.
std::string shortForLog(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < maxLoggedLine; i++) {
    auto c = static_cast<uint8_t>(s[i]);
    // The backslash is escaped too, so a literal "\x09" in the input cannot be confused with an
    // escaped tab.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += Sprintf("\\x%02x", static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > maxLoggedLine) out += "...";
  return out;
}

}  // namespace core::rules::provider
