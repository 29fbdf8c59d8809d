/*
 * Turns a host-name payload into one stored text at construction and later compares it with the
 * host that RuleHost() gives. Matching changes neither side, so the equality, suffix and substring
 * tests are exact on bytes. The target in an answer is a view into adapter_ and lasts no longer
 * than the rule.
 */
#include "core/rules/common/domain.hpp"

#include "core/common/utils/strings.hpp"
#include "core/rules/common/idna.hpp"

namespace core::rules::common {

const Error errPayload = Error::Sentinel("payloadRule error");

domainRule::domainRule(std::string_view payload, std::string adapter) : adapter_(std::move(adapter)) {
  std::string ascii = ToASCII(payload);
  // Compared before lower-casing, so "Example.COM" leaves the flag false and Payload() shows the
  // lower-case text.
  isIDNA_ = ascii != payload;
  text_ = kit::utils::ToLowerASCII(ascii);
}

std::string domainRule::Payload() const { return isIDNA_ ? ToUnicode(text_) : text_; }

bool HasDomainSuffix(std::string_view host, std::string_view suffix) {
  if (host.size() == suffix.size()) return host == suffix;
  // For "a.example.com" and "example.com" the byte at 13 - 11 - 1 = 1 is the dot; "badexample.com"
  // has a "d" there and fails. The size test comes first to keep that index from wrapping below
  // zero.
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

std::pair<bool, std::string_view> Domain::Match(const Metadata& m) const {
  return answer(m.RuleHost() == text_, adapter_);
}

std::pair<bool, std::string_view> DomainSuffix::Match(const Metadata& m) const {
  return answer(HasDomainSuffix(m.RuleHost(), text_), adapter_);
}

std::pair<bool, std::string_view> DomainKeyword::Match(const Metadata& m) const {
  return answer(std::string_view(m.RuleHost()).find(text_) != std::string_view::npos, adapter_);
}

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string adapter) {
  return std::make_shared<Domain>(domain, std::move(adapter));
}
std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string adapter) {
  return std::make_shared<DomainSuffix>(suffix, std::move(adapter));
}
std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string adapter) {
  return std::make_shared<DomainKeyword>(keyword, std::move(adapter));
}

}  // namespace core::rules::common
