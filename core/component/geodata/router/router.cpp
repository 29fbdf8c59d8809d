/*
 * Builds the matchers that decide whether a domain or an address belongs to a geodata list. Domain
 * patterns go into one group that is built once and then queried in lower case. Prefixes are
 * masked, sorted and stripped of covered ones, then stored per address family as two parallel
 * arrays, so a lookup is one binary search and one mask. GeoIPMatcherContainer shares finished
 * address matchers by country code and reverse flag.
 */
#include "core/component/geodata/router/router.hpp"

#include <algorithm>
#include <array>

#include "core/common/format/format.hpp"
#include "core/component/geodata/strmatcher/strmatcher.hpp"

namespace core::component::geodata::router {

namespace {

// The index is the type number that TypeName and TypeValue translate, so reordering the names
// would break both.
constexpr std::array<std::string_view, 4> kTypeNames = {"Plain", "Regex", "Domain", "Full"};

// Domain.Type in the file to the matcher kind.
std::optional<strmatcher::Type> Kind(int type) {
  switch (type) {
    case Domain::Plain:
      return strmatcher::Type::Substr;
    case Domain::Regex:
      return strmatcher::Type::Regex;
    case Domain::RootDomain:
      return strmatcher::Type::Domain;
    case Domain::Full:
      return strmatcher::Type::Full;
    default:
      // A number outside the four kinds gives no value, which NewMphMatcherGroup turns into an
      // error.
      return std::nullopt;
  }
}

// Reading the first byte as the highest makes integer order equal to address byte order, which the
// sorting and the binary search need.
uint64_t ReadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

uint32_t ReadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Keeps the sorted (network, prefix) pairs that no earlier kept pair covers.
template <class Addr, class MaskFn>
void DropCovered(std::vector<std::pair<Addr, uint8_t>>& entries, MaskFn mask) {
  std::sort(entries.begin(), entries.end());
  std::vector<std::pair<Addr, uint8_t>> kept;
  kept.reserve(entries.size());
  for (const auto& e : entries) {
    if (!kept.empty()) {
      const auto& last = kept.back();
      if (last.second <= e.second && mask(e.first, last.second) == last.first) continue;
    }
    kept.push_back(e);
  }
  entries = std::move(kept);
}

}  // namespace

std::string_view TypeName(int type) {
  if (type < 0 || type >= static_cast<int>(kTypeNames.size())) return {};
  return kTypeNames[static_cast<size_t>(type)];
}

std::optional<int> TypeValue(std::string_view name) {
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

DomainMatcher::DomainMatcher(std::unique_ptr<strmatcher::MphMatcherGroup> group, bool negate)
    : matchers(std::move(group)), not_(negate) {}

// Comparing "nothing found" with not_ applies the negation: a hit is true when not_ is false, and
// a miss is true when not_ is set. The stack buffer spares an allocation; ToLower takes over when
// AsciiLowerInto returns false.
bool DomainMatcher::ApplyDomain(std::string_view domain) const {
  char buf[256];
  std::string_view lowered;
  if (strmatcher::AsciiLowerInto(domain, buf, lowered)) return matchers->Match(lowered).empty() == not_;
  const std::string owned = strmatcher::ToLower(domain);
  return matchers->Match(owned).empty() == not_;
}

Result<DomainMatcherPtr> NewMphMatcherGroup(std::span<const Domain> domains, bool negate) {
  auto group = std::make_unique<strmatcher::MphMatcherGroup>();
  for (const auto& d : domains) {
    const auto kind = Kind(d.type());
    if (!kind) {
      const auto name = TypeName(d.type());
      // A type without a name is reported by its number.
      if (name.empty()) return Fail(Errorf("unsupported domain type %v", d.type()));
      return Fail(Errorf("unsupported domain type %v", name));
    }
    auto added = group->AddPattern(d.value(), *kind);
    if (!added) return Fail(added.error());
  }
  // Comes after the last pattern and before the group passes to a matcher that is const from then
  // on.
  group->Build();
  return std::make_shared<const DomainMatcher>(std::move(group), negate);
}

bool CIDRLess(const CIDR& a, const CIDR& b) {
  // Shorter addresses sort first, which puts IPv4 ahead of IPv6.
  if (a.ip().size() != b.ip().size()) return a.ip().size() < b.ip().size();
  const auto ab = Bytes(a.ip());
  const auto bb = Bytes(b.ip());
  const auto c = std::lexicographical_compare_three_way(ab.begin(), ab.end(), bb.begin(), bb.end());
  if (c != 0) return c < 0;
  return a.prefix() < b.prefix();
}

GeoIPMatcher::GeoIPMatcher(std::string code) : countryCode(std::move(code)) {}

// Clears the host bits. For /24 the shifted value less one is 0xFF, so the last octet becomes
// zero. Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined.
uint32_t GeoIPMatcher::mask4(uint32_t ip, uint8_t prefix) {
  if (prefix == 0 || prefix > 32) return 0;
  if (prefix == 32) return ip;
  return ip & ~((uint32_t{1} << (32 - prefix)) - 1);
}

// The prefix ends either in the high half a or in the low half b. For /48 the low 16 bits of a are
// cleared and b becomes zero; for /72 a stays whole and b keeps its top 8 bits. The cases 0, 64
// and 128 avoid a shift by 64 or a needless mask.
GeoIPMatcher::ipv6 GeoIPMatcher::mask6(ipv6 ip, uint8_t prefix) {
  if (prefix <= 64) {
    if (prefix == 0) return {0, 0};
    if (prefix == 64) return {ip.a, 0};
    return {ip.a & ~((uint64_t{1} << (64 - prefix)) - 1), 0};
  }
  if (prefix > 128) return {ip.a, 0};
  if (prefix == 128) return ip;
  return {ip.a, ip.b & ~((uint64_t{1} << (128 - prefix)) - 1)};
}

template <class Range>
Status GeoIPMatcher::init(const Range& cidrs) {
  // All lengths are checked before any member changes, so a failed Init leaves the matcher as it
  // was.
  for (const auto& c : cidrs) {
    if (c.ip().size() != 4 && c.ip().size() != 16) return Fail(Errorf("unexpect ip length: %d", c.ip().size()));
  }
  // The masking below follows the prefix as an 8-bit value: a length beyond the family
  // masks like /0 (IPv4) or /64 (IPv6), and the stored length says the same so that the
  // covered-prefix test agrees with the search.
  std::vector<std::pair<uint32_t, uint8_t>> v4;
  std::vector<std::pair<ipv6, uint8_t>> v6;
  for (const auto& c : cidrs) {
    // The cast keeps the low 8 bits, so a prefix of 280 becomes 24.
    const auto p = static_cast<uint8_t>(c.prefix());
    const auto* b = reinterpret_cast<const uint8_t*>(c.ip().data());
    if (c.ip().size() == 4) {
      const uint8_t eff = p > 32 ? 0 : p;
      v4.emplace_back(mask4(ReadBE32(b), eff), eff);
    } else {
      const uint8_t eff = p > 128 ? 64 : p;
      v6.emplace_back(mask6(ipv6{ReadBE64(b), ReadBE64(b + 8)}, eff), eff);
    }
  }
  DropCovered(v4, mask4);
  DropCovered(v6, mask6);
  // Clearing first makes a second Init replace the old list. From here on, ip4[i] belongs with
  // prefix4[i] and ip6[i] with prefix6[i].
  ip4.clear();
  prefix4.clear();
  ip6.clear();
  prefix6.clear();
  for (const auto& [n, p] : v4) {
    ip4.push_back(n);
    prefix4.push_back(p);
  }
  for (const auto& [n, p] : v6) {
    ip6.push_back(n);
    prefix6.push_back(p);
  }
  return {};
}

Status GeoIPMatcher::Init(std::span<const CIDR> cidrs) { return init(cidrs); }

Status GeoIPMatcher::Init(const google::protobuf::RepeatedPtrField<CIDR>& cidrs) { return init(cidrs); }

bool GeoIPMatcher::match4(uint32_t ip) const {
  // After Init the prefixes are disjoint and sorted, so only the last network at or below
  // the address can hold it.
  const auto it = std::upper_bound(ip4.begin(), ip4.end(), ip);
  // The address lies below the first network, or there are no networks.
  if (it == ip4.begin()) return false;
  const auto i = static_cast<size_t>(it - ip4.begin()) - 1;
  return mask4(ip, prefix4[i]) == ip4[i];
}

bool GeoIPMatcher::match6(ipv6 ip) const {
  const auto it = std::upper_bound(ip6.begin(), ip6.end(), ip);
  if (it == ip6.begin()) return false;
  const auto i = static_cast<size_t>(it - ip6.begin()) - 1;
  return mask6(ip, prefix6[i]) == ip6[i];
}

// reverseMatch flips the answer for addresses of 4 or 16 bytes; any other length is false even
// when reversed.
bool GeoIPMatcher::Match(std::span<const uint8_t> ip) const {
  if (ip.size() == 4) return match4(ReadBE32(ip.data())) != reverseMatch;
  if (ip.size() == 16) return match6(ipv6{ReadBE64(ip.data()), ReadBE64(ip.data() + 8)}) != reverseMatch;
  return false;
}

bool GeoIPMatcher::Match(const common::net::IP& ip) const {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return Match(std::span<const uint8_t>(b.data(), b.size()));
  }
  const auto b = ip.to_v6().to_bytes();
  return Match(std::span<const uint8_t>(b.data(), b.size()));
}

// The caller must hold mu_. The reverse flag is part of the identity, so one code can have a
// normal and a reversed matcher side by side.
GeoIPMatcherPtr GeoIPMatcherContainer::findLocked(const std::string& code, bool reverse) const {
  for (const auto& m : matchers) {
    if (m->CountryCode() == code && m->ReverseMatch() == reverse) return m;
  }
  return nullptr;
}

// For a code already held with the same flag, the existing matcher is returned and the prefixes
// passed in are not looked at. A list without a code gets a fresh matcher that is not stored.
Result<GeoIPMatcherPtr> GeoIPMatcherContainer::Add(const GeoIP& geoip) {
  const std::string& code = geoip.country_code();
  if (!code.empty()) {
    std::lock_guard lock(mu_);
    if (auto m = findLocked(code, geoip.reverse_match())) return m;
  }
  // Built outside the lock: a long list must not hold up lookups of other countries.
  auto m = std::make_shared<GeoIPMatcher>(code);
  m->SetReverseMatch(geoip.reverse_match());
  if (auto st = m->Init(geoip.cidr()); !st) return Fail(st.error());
  if (code.empty()) return m;
  std::lock_guard lock(mu_);
  // Another thread may have added the same code while the lock was free. Its matcher wins and this
  // one is dropped, so both callers share one.
  if (auto existing = findLocked(code, geoip.reverse_match())) return existing;
  matchers.push_back(m);
  return m;
}

GeoIPMatcherContainer& DefaultContainer() {
  // Created on the first call, which the language makes thread-safe, and shared by the whole
  // process.
  static GeoIPMatcherContainer container;
  return container;
}

}  // namespace core::component::geodata::router
