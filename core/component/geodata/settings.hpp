// The process-wide geodata settings that the configuration writes and every load reads.
//
//   geodata::GeoSiteUrl.Store("https://example.org/GeoSite.dat");
//   if (geodata::GeodataMode.load()) ...
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace core::component::geodata {

// A text setting read and replaced as a whole from any thread.
class TextSetting {
 public:
  explicit TextSetting(std::string initial = {});
  std::string Load() const;
  void Store(std::string value);

 private:
  std::atomic<std::shared_ptr<const std::string>> value_;
};

// GeoIP.dat instead of the MaxMind country database; only ever switched on during a run.
extern std::atomic<bool> GeodataMode;
// The loader LoadGeoSiteMatcher and LoadGeoIPMatcher use ("memconservative" or "standard").
extern TextSetting geodataLoaderName;
// Download addresses of GeoIP.dat, GeoSite.dat and the country database "Country.mmdb".
extern TextSetting GeoIpUrl;
extern TextSetting GeoSiteUrl;
extern TextSetting MmdbUrl;

}  // namespace core::component::geodata
