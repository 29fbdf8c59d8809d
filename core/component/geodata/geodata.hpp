// The geodata files GeoSite.dat and GeoIP.dat in the home directory (and, with the geodata
// mode off, the country database): making sure the needed file is there and valid, and
// building the matchers of the GEOSITE and GEOIP rules from them.
//
//   if (auto st = InitGeoSite(); !st) return st;
//   auto site = LoadGeoSiteMatcher("!cn");     // Result<SiteMatcher>
//   site->matcher->ApplyDomain("example.com");
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "core/common/errors/errors.hpp"
#include "core/component/geodata/router/router.hpp"

namespace core::component::geodata {

struct SiteMatcher {
  router::DomainMatcherPtr matcher;
  size_t count = 0;  // domains loaded
};
struct IPMatcher {
  router::GeoIPMatcherPtr matcher;
  size_t count = 0;  // prefixes loaded
};

// The matcher of a GeoSite list ("cn", "!cn", "category@attr"), through the loader named by
// geodataLoaderName; "country code could not be empty" for an empty name.
Result<SiteMatcher> LoadGeoSiteMatcher(std::string_view list);
// The matcher of a country's prefixes ("CN", "!CN"), stored in the process-wide container.
Result<IPMatcher> LoadGeoIPMatcher(std::string_view country);

// Make sure GeoSite.dat (InitGeoSite) or the file of the current mode (InitGeoIP: GeoIP.dat
// with the geodata mode on, else the country database) is present and decodes, downloading
// it when it is missing or invalid. A file is checked once per process; calls are
// serialised.
Status InitGeoSite();
Status InitGeoIP();

// Whether the named data file decodes: the GeoSite or GeoIP file name; any other name
// gives "not support name".
Status Verify(std::string_view name);

// Readiness of the files in this process (for tests and diagnostics): GeoSite.dat
// verified; 0 nothing, 1 GeoIP.dat, 2 the country database verified.
extern std::atomic<bool> geoSiteReady;
extern std::atomic<int> geoIPReady;

}  // namespace core::component::geodata
