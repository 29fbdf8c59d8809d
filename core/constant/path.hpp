// The core's home directory and where each of its data files lives.
//
//   Path.SetHomeDir(dir);                       // the tray, at start
//   auto file = Path.Resolve(opts.path);        // relative to the home directory
//   auto safe = Path.ResolveConfined(opts.path);   // for paths from profiles: stays inside
//   auto db = Path.GeoIP();                     // finds "geoip.DAT" as well
//
// Every operation is safe from any thread: the tray sets the paths while the core reads them.
// Do not use Path from static initialisers of other files.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::constant {

inline constexpr std::string_view kMMDBFileName = "Country.mmdb";
inline constexpr std::string_view kGeoIPFileName = "GeoIP.dat";
inline constexpr std::string_view kGeoSiteFileName = "GeoSite.dat";
inline constexpr std::string_view kCacheFileName = "cache.db";

class path {
 public:
  // Home: the user's home directory (the working directory when it is unknown) joined with
  // ".config" and "vorla"; configuration file "config.yaml".
  path();
  path(std::string homeDir, std::string configFile);
  path(const path&) = delete;
  path& operator=(const path&) = delete;

  void SetHomeDir(std::string dir);
  void SetConfig(std::string file);
  std::string HomeDir() const;
  // Used unchanged: a relative path is relative to the working directory.
  std::string Config() const;

  // An absolute path unchanged; a relative one joined to the home directory and cleaned.
  std::string Resolve(std::string_view p) const;
  // For paths that come from profiles: the cleaned join, or "path is not inside the home
  // directory: %s" for an absolute path or one that leads outside the home directory, through
  // ".." or through a symbolic link that exists.
  Result<std::string> ResolveConfined(std::string_view p) const;
  // The home directory and file joined with "/" and cleaned.
  std::string GetAssetLocation(std::string_view file) const;
  // The cache file "cache.db" in the home directory.
  std::string Cache() const;
  // The data files, found without regard to letter case; "" when the home directory cannot
  // be read. GeoIP and GeoSite remember the name they found.
  std::string MMDB() const;
  std::string GeoIP();
  std::string GeoSite();

  // The names of the geodata files last found in the home directory ("GeoIP.dat" and
  // "GeoSite.dat" until one is found).
  std::string geoIPFileName() const;
  std::string geoSiteFileName() const;

 private:
  // The path of a data file (see MMDB); stores the name found in *remember when given.
  std::string dataFile(std::string_view target, std::string* remember) const;

  mutable std::mutex mu_;
  std::string homeDir_;
  std::string configFile_;
  std::string geoIPFileName_{kGeoIPFileName};
  std::string geoSiteFileName_{kGeoSiteFileName};
};

// The process's one instance.
extern path Path;

// Go-style lexical clean of a slash-separated path: "." and empty elements dropped, ".."
// resolved, "." for an empty result.
std::string CleanPath(std::string_view p);

}  // namespace core::constant
