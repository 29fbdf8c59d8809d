// SRC-PORT, DST-PORT and IN-PORT: ports and ranges joined by "/", at most 28 parts.
#pragma once

#include <cstdint>
#include <vector>

#include "core/rules/common/base.hpp"

namespace core::rules::common {

// Empty parts count towards this limit. NewPort's error text spells the number out, so change both
// together.
inline constexpr size_t maxPortParts = 28;

// Both ends are included, and NewPort keeps start <= end; a single port 80 is {80, 80}.
struct PortRange {
  uint16_t start = 0, end = 0;
};

class Port final : public Base {
 public:
  Port(std::string adapter, std::string port, constant::RuleType type, std::vector<PortRange> list)
      : adapter_(std::move(adapter)), port_(std::move(port)), ruleType_(type), portList_(std::move(list)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string adapter_;
  // The list as it was written, not rebuilt from the ranges: "443-80" stays "443-80" here.
  std::string port_;
  constant::RuleType ruleType_;
  std::vector<PortRange> portList_;
};

// type: SrcPort, DstPort or InPort.
Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string adapter, constant::RuleType type);

}  // namespace core::rules::common
