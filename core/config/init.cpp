#include "core/config/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"
#include "core/component/geodata/files.hpp"
#include "core/component/geodata/geodata.hpp"
#include "core/component/geodata/loader.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/component/mmdb/mmdb.hpp"
#include "core/config/raw.hpp"
#include "core/constant/path.hpp"
#include "core/log/log.hpp"

namespace core::config {

namespace {

using common::format::Errorf;
namespace geodata = component::geodata;

std::string sysError(int err) { return std::error_code(err, std::system_category()).message(); }

// Writes the first profile. Created without truncation, so a file that appeared meanwhile is
// never cut short; a failed or short write is reported, not left as a half profile.
Status writeInitialConfig(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("can't create file %s: %s", path, sysError(errno)));
  std::string_view rest = kInitialConfig;
  int err = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Fail(Errorf("can't write file %s: %s", path, sysError(err)));
  return {};
}

// One database: fetched, written to a temporary file beside the old one, checked there, and
// only then renamed over it, so a failed step leaves the old file as it was.
struct geoFile {
  std::string_view what;  // "GeoIP", "MMDB", "GeoSite"
  std::string path;
  std::string url;
  // Checks the download: its bytes, and the temporary file that holds them.
  std::function<Status(const std::string& bytes, const std::string& tmpPath)> check;
};

Status replaceGeoFile(const geoFile& f) {
  auto body = geodata::Fetch(f.url);
  if (!body) return Fail(Errorf("can't download %s database file: %w", f.what, body.error()));
  std::optional<Error> invalid;
  auto check = [&](const std::string& tmp) -> Status {
    if (auto st = f.check(*body, tmp); !st) {
      invalid = st.error();
      return st;
    }
    return {};
  };
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body->data()), body->size());
  if (auto st = common::utils::WriteFileAtomic(f.path, bytes, check); !st) {
    if (invalid) return Fail(Errorf("invalid %s database file: %s", f.what, *invalid));
    return Fail(Errorf("can't save %s database file: %w", f.what, st.error()));
  }
  return {};
}

}  // namespace

Status Init(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    // 0755 whatever the umask allows more: the directory holds profiles and the cache file.
    const mode_t old = ::umask(022);
    std::filesystem::create_directories(dir, ec);
    ::umask(old);
    if (ec) return Fail(Errorf("can't create config directory %s: %s", dir, ec.message()));
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }

  const std::string path = constant::Path.Config();
  if (!std::filesystem::exists(path, ec)) {
    log::Infoln("Can't find config, create a initial config file");
    if (auto st = writeInitialConfig(path); !st) return st;
  }

  // Only the document is tested here; the full parse comes with the first application.
  std::string text = common::utils::ReadFile(path).value_or("");
  auto raw = UnmarshalRawConfig(text);
  if (!raw) {
    log::Errorln("%s", raw.error());
    log::Flush();
    std::printf("configuration file %s test failed\n", path.c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  if (!geodata::GeodataMode.load()) geodata::GeodataMode.store(raw->GeodataMode);
  geodata::GeoIpUrl.Store(raw->GeoXUrl.GeoIp);
  geodata::GeoSiteUrl.Store(raw->GeoXUrl.GeoSite);
  geodata::MmdbUrl.Store(raw->GeoXUrl.Mmdb);

  if (auto st = geodata::InitGeoIP(); !st) return Fail(Errorf("can't initial GeoIP: %w", st.error()));
  return {};
}

Status UpdateGeoDatabases() {
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader) return Fail(loader.error());
  auto& l = **loader;
  auto checkIP = [&l](const std::string& bytes, const std::string&) -> Status {
    auto r = l.LoadIPByBytes(bytes, "cn");
    if (!r) return Fail(r.error());
    return {};
  };
  auto checkSite = [&l](const std::string& bytes, const std::string&) -> Status {
    auto r = l.LoadSiteByBytes(bytes, "cn");
    if (!r) return Fail(r.error());
    return {};
  };
  // The country database opens from a file only.
  auto checkMMDB = [](const std::string&, const std::string& tmp) { return component::mmdb::CheckFile(tmp); };

  Status st;
  if (geodata::GeodataMode.load()) {
    st = replaceGeoFile({"GeoIP", constant::Path.GeoIP(), geodata::GeoIpUrl.Load(), checkIP});
  } else {
    st = replaceGeoFile({"MMDB", constant::Path.MMDB(), geodata::MmdbUrl.Load(), checkMMDB});
  }
  if (st) st = replaceGeoFile({"GeoSite", constant::Path.GeoSite(), geodata::GeoSiteUrl.Load(), checkSite});
  return st;
}

}  // namespace core::config
