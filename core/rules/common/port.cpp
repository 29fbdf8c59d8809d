/*
 * Reads a port list such as "80/443/8000-9000" once into inclusive ranges, then tests a
 * connection's port against them one by one. NewPort cuts the text, parses each number with
 * readPort and builds the rule. Match picks one of three metadata ports by rule type; these are
 * text, so portOf converts one on each call.
 */
#include "core/rules/common/port.hpp"

#include <charconv>

#include "core/common/format/format.hpp"

namespace core::rules::common {

namespace {

// Brackets and spaces are dropped from both ends in whatever mix, so "[ 80 ]" reads as 80; the
// rest must be digits to the last byte and at most 65535.
std::optional<uint16_t> readPort(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ' ' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ' ' || s.back() == ']')) s.remove_suffix(1);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Unlike readPort this trims nothing and has no failure result: empty, non-numeric or too large
// text gives 0.
uint16_t portOf(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::pair<bool, std::string_view> Port::Match(const Metadata& m) const {
  const std::string& text = ruleType_ == constant::RuleType::SrcPort   ? m.SrcPort
                            : ruleType_ == constant::RuleType::DstPort ? m.DstPort
                                                                       : m.InPort;
  const uint16_t p = portOf(text);
  for (const auto& r : portList_) {
    if (p >= r.start && p <= r.end) return answer(true, adapter_);
  }
  return answer(false, adapter_);
}

Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string adapter, constant::RuleType type) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = port.find('/', start);
    parts.push_back(port.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    // Checked while cutting, so a long list stops at its 29th part; empty parts count too.
    if (parts.size() > maxPortParts) {
      return Fail(Errorf("%s, too many ports to use, maximum support 28 ports", errPayload));
    }
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  std::vector<PortRange> list;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      auto p = readPort(part);
      if (!p) return Fail(errPayload);
      list.push_back({*p, *p});
      continue;
    }
    if (part.find('-', dash + 1) != std::string_view::npos) return Fail(errPayload);
    auto a = readPort(part.substr(0, dash)), b = readPort(part.substr(dash + 1));
    if (!a || !b) return Fail(errPayload);
    // A reversed range is turned round, "443-80" becoming 80 to 443, because Match needs start <=
    // end.
    list.push_back(*a <= *b ? PortRange{*a, *b} : PortRange{*b, *a});
  }
  // Empty text, or nothing but slashes, leaves no range and is refused here.
  if (list.empty()) return Fail(errPayload);
  return std::make_shared<Port>(std::move(adapter), std::string(port), type, std::move(list));
}

}  // namespace core::rules::common
