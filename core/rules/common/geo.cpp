/*
 * Decides whether a host is in a GeoSite list or an address belongs to a country. The New
 * functions prepare the data and load matchers, so a load failure surfaces there and no rule is
 * built. Match then works from what the rule holds, except that GEOIP may read GeodataMode on a
 * call and ask the mmdb instance instead of its own matcher.
 */
#include "core/rules/common/geo.hpp"

#include "core/common/utils/strings.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/component/mmdb/mmdb.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/log/log.hpp"

namespace core::rules::common {

bool IsLAN(const kit::net::IP& raw) {
  const kit::net::IP ip = kit::net::Unmap(raw);
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    // The mask keeps 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) || ip.is_unspecified() ||
           b[0] == 127 || (b[0] & 0xf0) == 224 || (b[0] == 169 && b[1] == 254);
  }
  const auto v6 = ip.to_v6();
  const auto b = v6.to_bytes();
  return (b[0] & 0xfe) == 0xfc || v6.is_unspecified() || v6.is_loopback() || b[0] == 0xff ||
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::pair<bool, std::string_view> GEOSITE::Match(const Metadata& m) const {
  const std::string& host = m.RuleHost();
  if (host.empty()) return answer(false, adapter_);
  return answer(matcher_ && matcher_->ApplyDomain(host), adapter_);
}

std::pair<bool, std::string_view> GEOIP::Match(const Metadata& m) const {
  if (!m.DstIP) return answer(false, adapter_);
  const kit::net::IP& ip = *m.DstIP;
  // Tested before the mode, since "LAN" needs no country data; NewGEOIP loads no matcher for it.
  if (kit::utils::EqualFoldASCII(country_, "LAN")) {
    return answer(IsLAN(ip) || component::resolver::IsFakeBroadcastIP(ip), adapter_);
  }
  if (component::geodata::GeodataMode.load()) {
    // The matcher is null when the mode was off at construction, and the answer is then no match.
    return answer(geoIPMatcher_ && geoIPMatcher_->Match(ip), adapter_);
  }
  const std::string code = component::mmdb::Instance().LookupCode(ip);
  return answer(!code.empty() && kit::utils::EqualFoldASCII(code, country_), adapter_);
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string adapter) {
  if (auto st = geodata::InitGeoSite(); !st) {
    log::Errorln("can't initial GeoSite: %s", st.error());
    return Fail(st.error());
  }
  auto m = geodata::LoadGeoSiteMatcher(country);
  if (!m) return Fail(Errorf("load GeoSite data error, %s", m.error().Message()));
  // Logged before adapter is moved into the rule.
  log::Infoln("Start initial GeoSite rule %s => %s, records: %d", country, adapter, m->count);
  return std::make_shared<GEOSITE>(std::string(country), std::move(adapter), m->matcher, static_cast<int>(m->count));
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool noResolveIP) {
  if (auto st = geodata::InitGeoIP(); !st) {
    log::Errorln("can't initial GeoIP: %s", st.error());
    return Fail(st.error());
  }
  geodata::router::GeoIPMatcherPtr matcher;
  int count = 0;
  // For "LAN", or with the mode off, matcher stays null and count stays 0.
  if (component::geodata::GeodataMode.load() && !kit::utils::EqualFoldASCII(country, "LAN")) {
    auto m = geodata::LoadGeoIPMatcher(country);
    if (!m) return Fail(Errorf("[GeoIP] %s", m.error().Message()));
    log::Infoln("Start initial GeoIP rule %s => %s, records: %d", country, adapter, m->count);
    matcher = m->matcher;
    count = static_cast<int>(m->count);
  }
  return std::make_shared<GEOIP>(std::string(country), std::move(adapter), noResolveIP, std::move(matcher), count);
}

}  // namespace core::rules::common
