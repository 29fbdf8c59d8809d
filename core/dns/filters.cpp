/*
 * Decides by address or by name whether a fallback filter applies. Address filters compare
 * unmapped addresses against a prefix or look up their country, while name filters search a trie
 * or a list of GeoSite matchers. The GeoIP matcher is built on first use and kept in an atomic
 * pointer, so Match can stay const and run concurrently.
 */
#include "core/dns/filters.hpp"

#include "core/component/geodata/geodata.hpp"
#include "core/component/geodata/loader.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/component/mmdb/mmdb.hpp"
#include "core/log/log.hpp"

namespace core::dns {

namespace net = common::net;
namespace geodata = component::geodata;

namespace {

// The first bits of a and b agree.
template <class Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, int bits) {
  const int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  if (const int rest = bits % 8; rest != 0) {
    // With 12 bits, one full byte is compared and four bits remain, giving the mask 0xF0. When no
    // bits remain this step must be skipped, since for a full-length prefix a[full] would lie past
    // the end.
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    if ((a[full] & mask) != (b[full] & mask)) return false;
  }
  return true;
}

}  // namespace

bool PrefixContains(const common::nnip::Prefix& prefix, const IP& ip) {
  if (!prefix.addr || prefix.bits < 0) return false;
  int bits = prefix.bits;
  IP p = *prefix.addr;
  // A v4 prefix written in the mapped form counts its length over 128 bits.
  if (p.is_v6() && p.to_v6().is_v4_mapped()) {
    if (bits < 96) return false;
    p = net::Unmap(p);
    bits -= 96;
  }
  const IP a = net::Unmap(ip);
  // Families must agree before the to_v4 and to_v6 conversions below, which throw on the wrong
  // one.
  if (a.is_v4() != p.is_v4()) return false;
  if (a.is_v4()) return bits <= 32 && samePrefix(a.to_v4().to_bytes(), p.to_v4().to_bytes(), bits);
  return bits <= 128 && samePrefix(a.to_v6().to_bytes(), p.to_v6().to_bytes(), bits);
}

bool IsPrivateIP(const IP& ip) {
  const IP a = net::Unmap(ip);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    // The mask 0xF0 keeps the top four bits of the second byte, so 172.16 to 172.31 pass and
    // 172.32 does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit covers both fc and fd as first byte, which is fc00::/7.
  return (a.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

bool geoipFilter::Match(const IP& ip) const {
  if (!geodata::GeodataMode.load()) {
    const std::string country = component::mmdb::Instance().LookupCode(ip);
    return !geodata::EqualFold(country, code) && !IsPrivateIP(ip);
  }
  // Concurrent first calls may each build a matcher; each uses its own result and the last one
  // stored stays.
  auto m = matcher_.load();
  if (!m) {
    // Each step logs its own failure; no matcher is kept, so the next answer tries again.
    auto loader = geodata::GetGeoDataLoader(geodata::geodataLoaderName.Load());
    if (!loader) {
      log::Errorln("[GeoIPFilter] GetGeoDataLoader error: %s", loader.error());
      // A load failure counts as no match, so the filter does not reject the answer.
      return false;
    }
    auto cidrs = (*loader)->LoadGeoIP(code);
    if (!cidrs) {
      log::Errorln("[GeoIPFilter] LoadGeoIP error: %s", cidrs.error());
      return false;
    }
    geodata::router::GeoIP list;
    list.set_country_code(code);
    for (auto& c : *cidrs) *list.add_cidr() = std::move(c);
    auto made = geodata::router::DefaultContainer().Add(list);
    if (!made) {
      log::Errorln("[GeoIPFilter] NewGeoIPMatcher error: %s", made.error());
      return false;
    }
    m = *made;
    matcher_.store(m);
  }
  // Negated because the list holds the addresses of code, while the filter matches those outside
  // it.
  return !m->Match(ip);
}

bool ipnetFilter::Match(const IP& ip) const { return PrefixContains(ipnet, ip); }

bool geoSiteFilter::Match(std::string_view domain) const {
  // One matching list is enough, and with no matchers nothing matches.
  for (const auto& m : matchers) {
    if (m->ApplyDomain(domain)) return true;
  }
  return false;
}

std::shared_ptr<domainFilter> NewDomainFilter(const std::vector<std::string>& domains) {
  auto f = std::make_shared<domainFilter>();
  for (const auto& d : domains) (void)f->tree.Insert(d, std::monostate{});
  // Runs once after the last insert, before the filter is handed out.
  f->tree.Optimize();
  return f;
}

Result<std::shared_ptr<geoSiteFilter>> NewGeoSite(std::string_view group) {
  auto m = geodata::LoadGeoSiteMatcher(group);
  if (!m) return Fail(m.error());
  auto f = std::make_shared<geoSiteFilter>();
  f->matchers.push_back(m->matcher);
  return f;
}

}  // namespace core::dns
