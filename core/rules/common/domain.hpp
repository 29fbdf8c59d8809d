// DOMAIN, DOMAIN-SUFFIX and DOMAIN-KEYWORD: the payload in ASCII (IDNA) form, lower-cased,
// compared byte for byte with the rule host (the sniffed host, else the host name).
#pragma once

#include "core/rules/common/base.hpp"

namespace core::rules::common {

class domainRule : public Base {
 public:
  domainRule(std::string_view payload, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  // The Unicode form when the payload was not plain ASCII, else the stored text.
  std::string Payload() const override;
  // The stored (ASCII, lower-case) text, which the rule index keys on.
  const std::string& Stored() const { return text_; }

 protected:
  std::string text_;
  std::string adapter_;
  bool isIDNA_ = false;
};

class Domain final : public domainRule {
 public:
  using domainRule::domainRule;
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }
};

class DomainSuffix final : public domainRule {
 public:
  using domainRule::domainRule;
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
};

class DomainKeyword final : public domainRule {
 public:
  using domainRule::domainRule;
  std::pair<bool, std::string_view> Match(const Metadata& m) const override;
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }
};

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string adapter);
std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string adapter);
std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string adapter);

// host equals suffix, or ends with "." and suffix.
bool HasDomainSuffix(std::string_view host, std::string_view suffix);

}  // namespace core::rules::common
