// PROCESS-NAME and PROCESS-PATH, NETWORK, IN-TYPE and MATCH.
#pragma once

#include <vector>

#include "core/rules/common/base.hpp"

namespace core::rules::common {

// Compares one string from the metadata, which nameOnly_ selects, with the payload. The same flag
// decides the reported rule type, so the two cannot disagree.
class Process final : public Base {
 public:
  Process(std::string adapter, std::string process, bool nameOnly)
      : adapter_(std::move(adapter)), process_(std::move(process)), nameOnly_(nameOnly) {}
  std::string Adapter() const override { return adapter_; }
  // The process name (PROCESS-NAME) or path equals the payload under simple case folding.
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  std::string Payload() const override { return process_; }
  constant::RuleType RuleType() const override {
    return nameOnly_ ? constant::RuleType::Process : constant::RuleType::ProcessPath;
  }
  // Both forms need it, as Match reads process fields of the metadata.
  bool ShouldFindProcess() const override { return true; }

 private:
  std::string adapter_;
  std::string process_;
  bool nameOnly_;
};

// Holds a parsed network value, so matching is one comparison.
class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork n, std::string adapter) : network_(n), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string_view> Match(const Metadata& m) const override {
    return answer(m.NetWork == network_, adapter_);
  }
  // Spelled from the parsed value, so "tcp" and "TCP" in a rule line give the same payload.
  std::string Payload() const override { return std::string(network_.String()); }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

// Matches when the inbound type is one of those listed. The types and the text are kept side by
// side: Match uses the former, Payload() the latter.
class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  // "SOCKS" adds two entries; order and duplicates do not change the answer.
  std::vector<constant::Type> types_;
  std::string adapter_;
  // The upper-case form of the text, as NewInType passes it.
  std::string payload_;
};

// Ignores the metadata, so in a list where the first match wins, nothing placed after it would be
// reached.
class MatchRule final : public Base {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  // The view points into adapter_ and is valid while the rule lives.
  std::pair<bool, std::string_view> Match(const Metadata&) const override { return {true, adapter_}; }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Match; }

 private:
  std::string adapter_;
};

// With nameOnly true the process name is compared, with false the path.
std::shared_ptr<Process> NewProcess(std::string process, std::string adapter, bool nameOnly);
// "tcp" or "udp" in any case; "unsupported network type, only TCP/UDP" otherwise.
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string adapter);
// Inbound type names joined by "/", "SOCKS" for both SOCKS versions.
Result<std::shared_ptr<InType>> NewInType(std::string_view iTypes, std::string adapter);
std::shared_ptr<MatchRule> NewMatch(std::string adapter);

// Equal under simple Unicode case folding (invalid UTF-8 compares byte for byte).
bool EqualFoldUnicode(std::string_view a, std::string_view b);

}  // namespace core::rules::common
