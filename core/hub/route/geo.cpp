// Refreshing the geodata files for POST /configs/geo: each file is downloaded whole, checked,
// and only then put in place of the old one.
#include "core/common/format/format.hpp"
#include "core/component/geodata/files.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/component/geodata/verify.hpp"
#include "core/component/mmdb/mmdb.hpp"
#include "core/constant/path.hpp"

namespace core::hub::route {

namespace geodata = component::geodata;

namespace {

// An empty found path means no existing file was located, and the download then goes to the
// default asset location for that name. Otherwise the file is replaced where it was found.
std::string dataPath(std::string found, std::string_view name) {
  return found.empty() ? constant::Path.GetAssetLocation(name) : found;
}

}  // namespace

// Updates one IP database, chosen by GeodataMode, and then the GeoSite file in either mode. The
// steps run in order and the first failure ends the call: if the IP database fails, GeoSite is not
// attempted, and if GeoSite fails, an IP database already replaced stays replaced. Each download
// gets the check that fits its own format, and the returned error names the file that failed.
Status updateGeoDatabases() {
  if (geodata::GeodataMode.load()) {
    if (auto st = geodata::DownloadTo(geodata::GeoIpUrl.Load(), dataPath(constant::Path.GeoIP(), constant::kGeoIPFileName),
                                      geodata::CheckGeoIPFile);
        !st) {
      return Fail(Errorf("can't update GeoIP database file: %w", st.error()));
    }
  } else {
    if (auto st = geodata::DownloadTo(geodata::MmdbUrl.Load(), dataPath(constant::Path.MMDB(), constant::kMMDBFileName),
                                      component::mmdb::CheckFile);
        !st) {
      return Fail(Errorf("can't update MMDB database file: %w", st.error()));
    }
  }
  if (auto st = geodata::DownloadTo(geodata::GeoSiteUrl.Load(),
                                    dataPath(constant::Path.GeoSite(), constant::kGeoSiteFileName),
                                    geodata::CheckGeoSiteFile);
      !st) {
    return Fail(Errorf("can't update GeoSite database file: %w", st.error()));
  }
  return {};
}

}  // namespace core::hub::route
