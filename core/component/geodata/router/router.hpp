// The matchers built from the geodata files: DomainMatcher for one GeoSite list and
// GeoIPMatcher for one country's address prefixes, both with negation built in, and the
// process-wide container that builds each country's matcher once.
//
//   auto m = NewMphMatcherGroup(domains, /*negate=*/false);   // Result<DomainMatcherPtr>
//   (*m)->ApplyDomain("www.example.com");
//   auto cn = DefaultContainer().Add(geoip);                  // Result<GeoIPMatcherPtr>
//   (*cn)->Match(ip);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/component/geodata/router/geodata.pb.h"
#include "core/component/geodata/strmatcher/mph_matcher.hpp"

namespace core::component::geodata::router {

using Domain = vorla::component::geodata::router::Domain;
using CIDR = vorla::component::geodata::router::CIDR;
using GeoIP = vorla::component::geodata::router::GeoIP;
using GeoSite = vorla::component::geodata::router::GeoSite;
using GeoIPList = vorla::component::geodata::router::GeoIPList;
using GeoSiteList = vorla::component::geodata::router::GeoSiteList;

// Names of Domain.Type as texts show them: "Plain", "Regex", "Domain", "Full"; empty for a
// number outside the four.
std::string_view TypeName(int type);
// The number of a type name, or none.
std::optional<int> TypeValue(std::string_view name);

class DomainMatcher {
 public:
  DomainMatcher(std::unique_ptr<strmatcher::MphMatcherGroup> group, bool negate);
  // Whether the name belongs to the list (the opposite when the list was negated). The
  // name is lower-cased first; ASCII names of up to 255 bytes need no allocation.
  bool ApplyDomain(std::string_view domain) const;
  size_t MemoryBytes() const { return sizeof(*this) + matchers->MemoryBytes(); }

 private:
  std::unique_ptr<strmatcher::MphMatcherGroup> matchers;
  bool not_;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

// Builds the matcher of one list. A type outside the four fails with
// "unsupported domain type %v"; a regular expression that does not compile returns the
// compiler's error. Attributes play no part here.
Result<DomainMatcherPtr> NewMphMatcherGroup(std::span<const Domain> domains, bool negate);

// The sort order of prefix lists: 4-byte addresses before 16-byte ones, then the address
// bytes, then the shorter prefix first.
bool CIDRLess(const CIDR& a, const CIDR& b);

class GeoIPMatcher {
 public:
  explicit GeoIPMatcher(std::string countryCode = {});

  // Loads the prefixes. An address of neither 4 nor 16 bytes fails with
  // "unexpect ip length: %d" and leaves the matcher empty. Host bits are cleared, and a
  // prefix inside a wider one of the list is dropped, so every address inside any listed
  // prefix matches.
  Status Init(std::span<const CIDR> cidrs);
  Status Init(const google::protobuf::RepeatedPtrField<CIDR>& cidrs);
  void SetReverseMatch(bool reverse) { reverseMatch = reverse; }

  // An address as 4 or 16 bytes (an IPv4-mapped IPv6 address stays IPv6); any other length
  // gives false whatever the reverse flag says.
  bool Match(std::span<const uint8_t> ip) const;
  bool Match(const common::net::IP& ip) const;

  const std::string& CountryCode() const { return countryCode; }
  bool ReverseMatch() const { return reverseMatch; }
  // Prefixes kept after dropping the covered ones.
  size_t Size() const { return ip4.size() + ip6.size(); }

 private:
  struct ipv6 {
    uint64_t a = 0;
    uint64_t b = 0;
    friend auto operator<=>(const ipv6&, const ipv6&) = default;
  };

  std::string countryCode;
  bool reverseMatch = false;
  std::vector<uint32_t> ip4;
  std::vector<uint8_t> prefix4;
  std::vector<ipv6> ip6;
  std::vector<uint8_t> prefix6;

  static uint32_t mask4(uint32_t ip, uint8_t prefix);
  static ipv6 mask6(ipv6 ip, uint8_t prefix);
  bool match4(uint32_t ip) const;
  bool match6(ipv6 ip) const;
  template <class Range>
  Status init(const Range& cidrs);
};
using GeoIPMatcherPtr = std::shared_ptr<const GeoIPMatcher>;

// Builds each country's matcher once per code (byte for byte) and reverse flag; safe to
// use from any thread.
class GeoIPMatcherContainer {
 public:
  // The stored matcher for the message's code and reverse flag, or a new one built from
  // its prefixes (an Init error is returned and nothing is stored). A matcher with an
  // empty code is built anew on every call and never stored.
  Result<GeoIPMatcherPtr> Add(const GeoIP& geoip);

 private:
  // Caller holds mu_.
  GeoIPMatcherPtr findLocked(const std::string& code, bool reverse) const;

  mutable std::mutex mu_;
  std::vector<GeoIPMatcherPtr> matchers;
};

// The process-wide container.
GeoIPMatcherContainer& DefaultContainer();

}  // namespace core::component::geodata::router
