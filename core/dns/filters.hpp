// The fallback filters: which names go to the fallback servers only (domain filters), and
// which answers of the main servers are not trusted (IP filters).
//
//   auto f = NewDomainFilter({"+.google.com"});       f->Match("www.google.com") == true
//   ipnetFilter n(prefix);                            n.Match(ip)
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/net/addr.hpp"
#include "core/common/nnip/nnip.hpp"
#include "core/component/geodata/router/router.hpp"
#include "core/component/trie/domain.hpp"

namespace core::dns {

using common::net::IP;

class fallbackIPFilter {
 public:
  virtual ~fallbackIPFilter() = default;
  virtual bool Match(const IP& ip) const = 0;
};
using IPFilterPtr = std::shared_ptr<const fallbackIPFilter>;

class fallbackDomainFilter {
 public:
  virtual ~fallbackDomainFilter() = default;
  virtual bool Match(std::string_view domain) const = 0;
};
using DomainFilterPtr = std::shared_ptr<const fallbackDomainFilter>;

// Matches an address whose country is not code. With the geodata mode off the country comes
// from the MaxMind database and private addresses (RFC 1918, RFC 4193) never match; with it on
// the address is tested against the GeoIP file's list of code (loaded on first use, tried again
// after a failure).
class geoipFilter final : public fallbackIPFilter {
 public:
  explicit geoipFilter(std::string code) : code(std::move(code)) {}
  bool Match(const IP& ip) const override;

  std::string code;

 private:
  mutable std::atomic<component::geodata::router::GeoIPMatcherPtr> matcher_;
};

class ipnetFilter final : public fallbackIPFilter {
 public:
  explicit ipnetFilter(common::nnip::Prefix ipnet) : ipnet(std::move(ipnet)) {}
  bool Match(const IP& ip) const override;

  common::nnip::Prefix ipnet;
};

class domainFilter final : public fallbackDomainFilter {
 public:
  bool Match(std::string_view domain) const override { return tree.Search(domain) != nullptr; }

  component::trie::DomainTrie<std::monostate> tree;
};

class geoSiteFilter final : public fallbackDomainFilter {
 public:
  bool Match(std::string_view domain) const override;

  std::vector<component::geodata::router::DomainMatcherPtr> matchers;
};

// A trie of the patterns (patterns that do not insert are left out), compacted.
std::shared_ptr<domainFilter> NewDomainFilter(const std::vector<std::string>& domains);
// The filter of one GeoSite list; the loader's error when the list cannot be loaded.
Result<std::shared_ptr<geoSiteFilter>> NewGeoSite(std::string_view group);

// Whether prefix holds ip (IPv4-mapped addresses count as IPv4).
bool PrefixContains(const common::nnip::Prefix& prefix, const IP& ip);
// RFC 1918 and RFC 4193 addresses.
bool IsPrivateIP(const IP& ip);

}  // namespace core::dns
