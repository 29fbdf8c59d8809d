/*
 * Runs UpdateGeoDatabases and Init against a local HTTP server and a temporary home directory,
 * then compares the files on disk byte for byte. The geodata mode, the download addresses, the
 * downloader and the home path are process-wide, so the fixture points them at the test's own
 * server and directory before the body runs. Each test then writes recognisable old files, chooses
 * addresses, makes the call and checks which files changed.
 */
#include "core/config/init.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/common/format/format.hpp"
#include "core/component/geodata/files.hpp"
#include "core/component/geodata/geodata.hpp"
#include "core/component/geodata/router/router.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/component/mmdb/testdata/fixture.hpp"
#include "core/constant/path.hpp"
#include "testing/http_server.hpp"
#include "testing/testing.hpp"

namespace core::config {
namespace {

namespace geodata = component::geodata;
using common::format::Sprintf;

std::string geoIPFile(const std::string& code) {
  geodata::router::GeoIPList list;
  auto* e = list.add_entry();
  e->set_country_code(code);
  auto* c = e->add_cidr();
  // The length is given because the bytes after the first are NUL: built from the literal alone,
  // the string would end after one byte.
  c->set_ip(std::string("\x0a\x00\x00\x00", 4));
  c->set_prefix(8);
  return list.SerializeAsString();
}

std::string geoSiteFile(const std::string& code) {
  geodata::router::GeoSiteList list;
  auto* e = list.add_entry();
  e->set_country_code(code);
  auto* d = e->add_domain();
  d->set_type(geodata::router::Domain::RootDomain);
  d->set_value("example.cn");
  return list.SerializeAsString();
}

// The marker text keeps a file that can't be read apart from an empty one when a comparison fails.
std::string readAll(const std::string& path) { return geodata::ReadFile(path).value_or("<missing>"); }

class GeoUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    oldHome = constant::Path.HomeDir();
    // SetUp leaves the config path alone, but the Init test sets it, so it is saved here for
    // TearDown.
    oldConfig = constant::Path.Config();
    constant::Path.SetHomeDir(home.Path());
    geodata::SetDownloader([](std::string_view url) { return testing_support::HttpGet(url); });
    geodata::GeodataMode = true;
    server.Route("/GeoIP.dat", 200, geoIPFile("CN"));
    server.Route("/GeoSite.dat", 200, geoSiteFile("CN"));
    server.Route("/page", 200, "<html>error page</html>");
    server.Route("/gone", 500, "oops");
    urls(server.Url("/GeoIP.dat"), server.Url("/GeoSite.dat"));
  }
  void TearDown() override {
    constant::Path.SetHomeDir(oldHome);
    constant::Path.SetConfig(oldConfig);
    geodata::SetDownloader(nullptr);
    geodata::GeodataMode = false;
  }
  // Stores all three addresses on each call, so none is left over from an earlier step.
  void urls(const std::string& ip, const std::string& site, const std::string& mmdb = "") {
    geodata::GeoIpUrl.Store(ip);
    geodata::GeoSiteUrl.Store(site);
    geodata::MmdbUrl.Store(mmdb);
  }
  std::string oldHome, oldConfig;
  testing_support::TempDir home;
  testing_support::HttpServer server;
};

TEST_F(GeoUpdate, ReplacesOnlyWithDownloadsThatPassTheirCheck) {
  home.Write("GeoIP.dat", "old-ip");
  home.Write("GeoSite.dat", "old-site");
  ASSERT_TRUE(UpdateGeoDatabases().has_value());
  EXPECT_EQ(readAll(home.Join("GeoIP.dat")), geoIPFile("CN"));
  EXPECT_EQ(readAll(home.Join("GeoSite.dat")), geoSiteFile("CN"));
  struct stat st {};
  // The update renames a new file into place, so these permission bits are those of the downloaded
  // file, not of the one written above.
  ASSERT_EQ(::stat(home.Join("GeoIP.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  struct Case {
    std::string ip, site;
    std::string errorStart;
    bool ipReplaced;
  } cases[] = {
      {"/page", "/GeoSite.dat", "invalid GeoIP database file: ", false},
      {"/gone", "/GeoSite.dat", "can't download GeoIP database file: ", false},
      // A list without "cn" is no database of the kind the core needs.
      {"/us-ip", "/GeoSite.dat", "invalid GeoIP database file: ", false},
      // The address database stays replaced when the GeoSite step fails after it.
      {"/GeoIP.dat", "/page", "invalid GeoSite database file: ", true},
      {"/GeoIP.dat", "/gone", "can't download GeoSite database file: ", true},
  };
  server.Route("/us-ip", 200, geoIPFile("US"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.site);
    // Both files are rewritten for each case, because a case with ipReplaced leaves a new
    // GeoIP.dat behind.
    home.Write("GeoIP.dat", "old-ip");
    home.Write("GeoSite.dat", "old-site");
    urls(server.Url(c.ip), server.Url(c.site));
    auto st = UpdateGeoDatabases();
    ASSERT_FALSE(st.has_value());
    // rfind with position 0 can match at the start only, so this is a prefix test; the cause that
    // follows the prefix is left open.
    EXPECT_EQ(st.error().Message().rfind(c.errorStart, 0), 0u) << st.error().Message();
    EXPECT_EQ(readAll(home.Join("GeoIP.dat")), c.ipReplaced ? geoIPFile("CN") : "old-ip");
    // GeoSite comes second and is skipped after an address failure, so no case here replaces it.
    EXPECT_EQ(readAll(home.Join("GeoSite.dat")), "old-site");
  }
}

TEST_F(GeoUpdate, CountryDatabaseWithoutGeodataMode) {
  // The source database is built outside the home directory, which keeps it out of the file count
  // below.
  testing_support::TempDir work;
  ASSERT_TRUE(component::mmdb::testdata::MakeCountryDatabase(work.Join("c.mmdb")));
  server.Route("/Country.mmdb", 200, readAll(work.Join("c.mmdb")));
  geodata::GeodataMode = false;
  home.Write("Country.mmdb", "old-db");
  urls("", server.Url("/GeoSite.dat"), server.Url("/page"));
  auto bad = UpdateGeoDatabases();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("invalid MMDB database file: ", 0), 0u) << bad.error().Message();
  EXPECT_EQ(readAll(home.Join("Country.mmdb")), "old-db");
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.Path())) ++files;
  // The one file is the old Country.mmdb. The count also shows that GeoSite was not fetched after
  // the first step failed.
  EXPECT_EQ(files, 1);

  urls("", server.Url("/GeoSite.dat"), server.Url("/Country.mmdb"));
  ASSERT_TRUE(UpdateGeoDatabases().has_value());
  EXPECT_EQ(readAll(home.Join("Country.mmdb")), readAll(work.Join("c.mmdb")));
}

TEST_F(GeoUpdate, InitKeepsTheProfileAndOnlySwitchesGeodataModeOn) {
  geodata::GeodataMode = false;
  geodata::geoIPReady = 0;
  const std::string profile =
      Sprintf("geodata-mode: true\ngeox-url: {geoip: '%s'}\nmixed-port: 1234\n", server.Url("/GeoIP.dat"));
  home.Write("config.yaml", profile);
  // The profile exists at this path, so Init reads it instead of writing the initial one.
  constant::Path.SetConfig(home.Join("config.yaml"));
  ASSERT_TRUE(Init(home.Path()).has_value());
  EXPECT_TRUE(geodata::GeodataMode.load());
  EXPECT_EQ(geodata::GeoIpUrl.Load(), server.Url("/GeoIP.dat"));
  // The home directory held no GeoIP.dat, so Init itself has fetched it from the address in the
  // profile.
  EXPECT_EQ(readAll(home.Join("GeoIP.dat")), geoIPFile("CN"));
  EXPECT_EQ(readAll(home.Join("config.yaml")), profile);

  home.Write("config.yaml", "geodata-mode: false\n");
  ASSERT_TRUE(Init(home.Path()).has_value());
  // Init stores the document's mode only while the current one is off, so a later "false" changes
  // nothing.
  EXPECT_TRUE(geodata::GeodataMode.load());
}

}  // namespace
}  // namespace core::config
