/*
 * Tests the loaders, the attribute filter, the scanning decoder and the Init functions with small
 * data files that are built in memory and written to a temporary home directory. The fixture
 * resets the process-wide state before each of its tests, because the loader name, mode, readiness
 * flags and fetcher outlive a single test. Downloads go to a test HTTP server, whose hit counts
 * show whether a call fetched again. Many checks compare exact error and log texts, so rewording a
 * message in the code means changing it here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/constant/path.hpp"
#include "core/component/geodata/files.hpp"
#include "core/component/geodata/geodata.hpp"
#include "core/component/geodata/loader.hpp"
#include "core/component/geodata/memconservative/decode.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/component/mmdb/mmdb.hpp"
#include "core/component/mmdb/testdata/fixture.hpp"
#include "testing/peak_memory.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace core::component::geodata {
namespace {

using router::GeoIPList;
using router::GeoSiteList;

Domain D(Domain::Type type, const std::string& value, std::vector<std::string> attrs = {}) {
  Domain d;
  d.set_type(type);
  d.set_value(value);
  for (auto& a : attrs) {
    auto* at = d.add_attribute();
    at->set_key(a);
    // The value is set to make a complete attribute; the filter in LoadGeoSiteWithAttr looks at
    // the key alone.
    at->set_bool_value(true);
  }
  return d;
}

// US comes first, so finding CN means getting past another entry. CN has one domain of each match
// type, hence the count of 4 in the tests. The three names in category differ in the number and
// the letter case of their attributes, for the filter tests.
std::string SiteFile() {
  GeoSiteList list;
  auto* us = list.add_entry();
  us->set_country_code("US");
  *us->add_domain() = D(Domain::RootDomain, "example.us");
  auto* cn = list.add_entry();
  cn->set_country_code("CN");
  *cn->add_domain() = D(Domain::RootDomain, "example.cn");
  *cn->add_domain() = D(Domain::Full, "full.cn");
  *cn->add_domain() = D(Domain::Plain, "baidu");
  *cn->add_domain() = D(Domain::Regex, "^re[0-9]+\\.cn$");
  auto* cat = list.add_entry();
  cat->set_country_code("category");
  *cat->add_domain() = D(Domain::Full, "ads.test", {"ADS"});
  *cat->add_domain() = D(Domain::Full, "adscn.test", {"ads", "Cn"});
  *cat->add_domain() = D(Domain::Full, "plain.test");
  return list.SerializeAsString();
}

// US has a single IPv4 prefix; CN has one IPv4 and one IPv6 prefix, so its count is 2 and both
// address families get matched.
std::string IPFile() {
  GeoIPList list;
  auto add = [](router::GeoIP* g, std::string ip, uint32_t prefix) {
    auto* c = g->add_cidr();
    c->set_ip(std::move(ip));
    c->set_prefix(prefix);
  };
  auto* us = list.add_entry();
  us->set_country_code("US");
  // The explicit length is needed because the address contains zero bytes: built from the bare
  // literal, the string would end at the first of them.
  add(us, std::string("\xc0\x00\x02\x00", 4), 24);
  auto* cn = list.add_entry();
  cn->set_country_code("CN");
  add(cn, std::string("\x0a\x00\x00\x00", 4), 8);
  // Starts as 16 zero bytes, the size of an IPv6 address. Only the first four are filled in, which
  // is all that a prefix of 32 bits covers.
  std::string v6(16, '\0');
  v6[0] = '\x20';
  v6[1] = '\x01';
  v6[2] = '\x0d';
  v6[3] = '\xb8';
  add(cn, v6, 32);
  return list.SerializeAsString();
}

// The text must equal a whole payload; a part of one does not count.
bool LoggedContains(const std::vector<core::log::Event>& events, const std::string& text) {
  for (const auto& ev : events) {
    if (ev.Payload == text) return true;
  }
  return false;
}

class Geodata : public ::testing::Test {
 protected:
  void SetUp() override {
    constant::Path.SetHomeDir(home.Path());
    log.Take();
    geodataLoaderName.Store("memconservative");
    // A flag left true by an earlier test would make InitGeoSite skip its check, and the results
    // would depend on the order of the tests.
    geoSiteReady = false;
    geoIPReady = 0;
    GeodataMode = false;
    SetDownloader([](std::string_view url) { return testing_support::HttpGet(url); });
  }
  void TearDown() override {
    // Takes the fetcher away again, so that a later Fetch outside this fixture fails instead of
    // reaching the network through it.
    SetDownloader(nullptr);
    geodataLoaderName.Store("memconservative");
    GeodataMode = false;
  }
  // Separate from SetUp because the download tests need a home directory without these files.
  void WriteData() {
    home.Write("GeoSite.dat", SiteFile());
    home.Write("GeoIP.dat", IPFile());
  }

  testing_support::TempDir home;
  testing_support::LogCapture log;
};

TEST_F(Geodata, BothLoadersFindCodesIgnoringCase) {
  WriteData();
  // Both loaders read the same files and must give the same counts and matches.
  for (const char* name : {"memconservative", "standard"}) {
    geodataLoaderName.Store(name);
    for (const char* code : {"cn", "CN", "Cn"}) {
      auto site = LoadGeoSiteMatcher(code);
      ASSERT_TRUE(site.has_value()) << name << " " << code << ": " << site.error().Message();
      EXPECT_EQ(site->count, 4u);
      // The four hits exercise the four domain types in turn: a subdomain of a root domain, a full
      // name, a keyword inside a name and a regular expression.
      EXPECT_TRUE(site->matcher->ApplyDomain("www.example.cn"));
      EXPECT_TRUE(site->matcher->ApplyDomain("full.cn"));
      EXPECT_TRUE(site->matcher->ApplyDomain("a.baidu.com"));
      EXPECT_TRUE(site->matcher->ApplyDomain("re42.cn"));
      EXPECT_FALSE(site->matcher->ApplyDomain("example.us"));
      auto ip = LoadGeoIPMatcher(code);
      ASSERT_TRUE(ip.has_value()) << name << " " << code << ": " << ip.error().Message();
      EXPECT_EQ(ip->count, 2u);
      EXPECT_TRUE(ip->matcher->Match(boost::asio::ip::make_address("10.9.8.7")));
      EXPECT_TRUE(ip->matcher->Match(boost::asio::ip::make_address("2001:db8::5")));
      EXPECT_FALSE(ip->matcher->Match(boost::asio::ip::make_address("192.0.2.1")));
    }
  }
}

TEST_F(Geodata, NegationAndEmptyNames) {
  WriteData();
  auto site = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(site.has_value());
  // Negation inverts the answer of the whole list: names in CN fail, and any name outside it
  // matches.
  EXPECT_FALSE(site->matcher->ApplyDomain("example.cn"));
  EXPECT_TRUE(site->matcher->ApplyDomain("example.us"));
  auto ip = LoadGeoIPMatcher("!CN");
  ASSERT_TRUE(ip.has_value());
  EXPECT_FALSE(ip->matcher->Match(boost::asio::ip::make_address("10.0.0.1")));
  EXPECT_TRUE(ip->matcher->Match(boost::asio::ip::make_address("192.0.2.1")));

  EXPECT_EQ(LoadGeoSiteMatcher("").error().Message(), "country code could not be empty");
  EXPECT_EQ(LoadGeoIPMatcher("").error().Message(), "country code could not be empty");
  // The "!" is stripped before the list name is examined, so the rule quoted in the message is
  // empty.
  EXPECT_EQ(LoadGeoSiteMatcher("!").error().Message(), "empty listname in rule: ");
  // The message quotes the rule untrimmed, hence the two spaces: one from the format and one from
  // the rule itself.
  EXPECT_EQ(LoadGeoSiteMatcher(" @ads").error().Message(), "empty listname in rule:  @ads");
}

TEST_F(Geodata, AttributeFiltering) {
  WriteData();
  struct Case {
    std::string list;
    size_t count;
    std::string warning;  // empty: none expected
  };
  // Of the three domains in category, two carry ads in some letter case and one of those also
  // carries cn, so "@ads" keeps 2 and "@ads@cn" keeps 1. Blanks around names and attributes are
  // trimmed. An empty attribute keeps all 3, and an unknown one keeps none; both succeed with a
  // warning.
  const std::vector<Case> cases = {
      {"category@ads", 2, ""},
      {"category@ads@cn", 1, ""},
      {"category @ ADS ", 2, ""},
      {"category", 3, ""},
      {"category@", 3, "empty attribute list: category@"},
      {"category@nosuch", 0, "attribute match no rule: geosite: category@nosuch"},
  };
  for (const auto& c : cases) {
    // Drops what was logged before this case, since a case without a warning expects an empty log.
    log.Take();
    auto site = LoadGeoSiteMatcher(c.list);
    ASSERT_TRUE(site.has_value()) << c.list << ": " << site.error().Message();
    EXPECT_EQ(site->count, c.count) << c.list;
    const auto logged = log.Take();
    if (c.warning.empty()) {
      EXPECT_TRUE(logged.empty()) << c.list << ": " << (logged.empty() ? "" : logged[0].Payload);
    } else {
      EXPECT_TRUE(LoggedContains(logged, c.warning)) << c.list;
    }
  }
  // adscn.test has both attributes, while ads.test has only the first. The rule's "cn" also has to
  // match the stored "Cn".
  auto both = LoadGeoSiteMatcher("category@ads@cn");
  EXPECT_TRUE(both->matcher->ApplyDomain("adscn.test"));
  EXPECT_FALSE(both->matcher->ApplyDomain("ads.test"));
  // An empty selection still builds a matcher, one that does not match even a domain of the
  // unfiltered list.
  auto none = LoadGeoSiteMatcher("category@nosuch");
  EXPECT_FALSE(none->matcher->ApplyDomain("plain.test"));
}

TEST_F(Geodata, ListNotInFile) {
  WriteData();
  // With memconservative, a list that is not in the file causes a warning about the fallback as
  // well as an error that names the file.
  auto mc = LoadGeoSiteMatcher("nosuch");
  ASSERT_FALSE(mc.has_value());
  EXPECT_EQ(mc.error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list nosuch not found in GeoSite.dat");
  EXPECT_TRUE(LoggedContains(log.Take(),
                             "failed to decode geosite file: GeoSite.dat, fallback to the original ReadFile method"));
  auto ip = LoadGeoIPMatcher("XX");
  EXPECT_EQ(ip.error().Message(),
            "failed to decode geodata file: GeoIP.dat, base error: country code XX not found in GeoIP.dat");

  // The standard loader's errors name just the missing code, without the file.
  geodataLoaderName.Store("standard");
  EXPECT_EQ(LoadGeoSiteMatcher("nosuch").error().Message(), "list nosuch not found");
  EXPECT_EQ(LoadGeoIPMatcher("XX").error().Message(), "country XX not found");
}

TEST_F(Geodata, EntryNotStartingWithItsCodeIsReadThroughTheFallback) {
  // Fields written in reverse order: every entry begins with its domains, not its code.
  std::string file;
  // The domains and the code are serialised as two separate messages and joined. Protobuf accepts
  // fields in any order, so the result is a valid entry, but its code comes last.
  for (const auto& [code, value] : std::vector<std::pair<std::string, std::string>>{{"us", "a.us"}, {"cn", "b.cn"}}) {
    router::GeoSite site;
    *site.add_domain() = D(Domain::RootDomain, value);
    std::string domains = site.SerializeAsString();
    router::GeoSite codeOnly;
    codeOnly.set_country_code(code);
    const std::string entry = domains + codeOnly.SerializeAsString();
    // Wraps the entry by hand as a length-delimited field 1 of the list. One length byte is enough
    // because these entries are far shorter than 128 bytes, the point at which a varint needs a
    // second byte.
    file += '\x0a';
    file += static_cast<char>(entry.size());
    file += entry;
  }
  home.Write("GeoSite.dat", file);
  auto site = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(site.has_value()) << site.error().Message();
  EXPECT_TRUE(site->matcher->ApplyDomain("x.b.cn"));
  // The warning shows that the list was found through the fallback and not by the scan.
  EXPECT_TRUE(LoggedContains(log.Take(),
                             "failed to decode geosite file: GeoSite.dat, fallback to the original ReadFile method"));
}

TEST_F(Geodata, LoaderRegistry) {
  // Names must match a registered one in full; a shortened form is not resolved.
  auto memc = GetGeoDataLoader("memc");
  ASSERT_FALSE(memc.has_value());
  EXPECT_EQ(memc.error().Message(), "unable to locate GeoData loader memc");
  geodataLoaderName.Store("memc");
  // The data file does not exist in this test either, but the loader is made before any file is
  // opened, so its error is the one reported.
  EXPECT_EQ(LoadGeoSiteMatcher("cn").error().Message(), "unable to locate GeoData loader memc");

  auto l = GetGeoDataLoader("memconservative");
  ASSERT_TRUE(l.has_value());
  // memconservative refuses data passed as bytes, whereas the standard loader accepts it further
  // down.
  EXPECT_EQ((*l)->LoadIPByBytes("", "cn").error().Message(), "memConservative do not support LoadIPByBytes");
  EXPECT_EQ((*l)->LoadSiteByBytes("", "cn").error().Message(), "memConservative do not support LoadSiteByBytes");
  // This test writes no data files, so loads by path fail at opening. The outer message has the
  // name as it was passed, the inner one the full path in the home directory.
  EXPECT_EQ((*l)->LoadSiteByPath("GeoSite.dat", "cn").error().Message(),
            Sprintf("failed to decode geodata file: GeoSite.dat, base error: failed to open file: %s/GeoSite.dat, "
                    "base error: no such file or directory",
                    home.Path()));

  auto s = GetGeoDataLoader("standard");
  ASSERT_TRUE(s.has_value());
  // The standard loader reports the name as passed and has no outer decoding message around it.
  EXPECT_EQ((*s)->LoadSiteByPath("GeoSite.dat", "cn").error().Message(),
            "failed to open file: GeoSite.dat, base error: no such file or directory");
  auto cn = (*s)->LoadSiteByBytes(SiteFile(), "cn");
  ASSERT_TRUE(cn.has_value());
  EXPECT_EQ(cn->size(), 4u);
  // Bytes that do not parse must give an error and not an empty list.
  EXPECT_FALSE((*s)->LoadSiteByBytes("\xff\xff", "cn").has_value());
}

TEST_F(Geodata, TheStandardLoaderReadsOneEntryAtATime) {
  // 8,000 lists of 60 names each: parsed whole, the file took some 40 MB of messages.
  std::string file;
  for (int i = 0; i < 8000; ++i) {
    router::GeoSite e;
    e.set_country_code("list" + std::to_string(i));
    for (int k = 0; k < 60; ++k) *e.add_domain() = D(Domain::RootDomain, "n" + std::to_string(k) + ".test");
    GeoSiteList one;
    *one.add_entry() = e;
    file += one.SerializeAsString();  // lists concatenate as one list
  }
  auto s = GetGeoDataLoader("standard");
  ASSERT_TRUE(s.has_value());
  testing_support::PeakMemory peak;
  // The wanted list is the last one, so the search has to get past 7,999 others; the upper-case
  // code also checks that letter case is ignored over a long scan.
  auto last = (*s)->LoadSiteByBytes(file, "LIST7999");
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  EXPECT_EQ(last->size(), 60u);
  // A name that is absent forces a walk through the whole file, and this counts towards the same
  // memory peak.
  EXPECT_FALSE((*s)->LoadSiteByBytes(file, "none").has_value());
  if (testing_support::MemoryIsMeasured()) {
    // The measurement began after the file was built, so the 4 MiB limit covers what the two
    // lookups add and not the input itself.
    EXPECT_LT(peak.GrowthBytes(), 4 << 20);
  }
  // A length that runs past the end, and an entry that does not decode, fail as a damaged file.
  EXPECT_FALSE((*s)->LoadSiteByBytes(std::string("\x0a\xff\xff\x03", 4) + "ab", "x").has_value());
  // The length of 2 agrees with the bytes that follow, so here the entry itself is what fails to
  // decode.
  EXPECT_FALSE((*s)->LoadSiteByBytes(std::string("\x0a\x02\xff\xff", 4), "x").has_value());
}

TEST(Decode, DamagedFilesFailWithScanErrors) {
  testing_support::TempDir dir;
  const std::string good = SiteFile();
  struct Case {
    std::string name;
    std::string bytes;
    Error want;
  };
  // In "entry longer than file" the length bytes ff 7f decode to 16,383 while 4 bytes follow; in
  // "code longer than entry" the entry has 3 bytes and its code claims 9. Eleven ff bytes exceed
  // the 10 a varint may have. A file that ends inside a length counts as "not found", one that
  // ends inside a code as a short read. The literals are split before "cn" and "c" because a hex
  // escape would take the c as another digit.
  const std::vector<Case> cases = {
      {"empty", "", memconservative::errCodeNotFound},
      {"wrong tag", "\x12\x01x", memconservative::errInvalidGeodataFile},
      {"entry longer than file",
       std::string("\x0a\xff\x7f\x0a\x02"
                   "cn",
                   7),
       memconservative::errFailedToReadExpectedLen},
      {"code longer than entry",
       std::string("\x0a\x03\x0a\x09"
                   "cnxxxxxxxxx",
                   15),
       memconservative::errInvalidGeodataFile},
      {"varint too long", std::string("\x0a") + std::string(11, '\xff'), memconservative::errInvalidGeodataVarint},
      {"cut inside the length", std::string("\x0a\x80", 2), memconservative::errCodeNotFound},
      {"cut inside the code",
       std::string("\x0a\x05\x0a\x04"
                   "c",
                   5),
       memconservative::errFailedToReadExpectedLen},
      {"code not present", good, memconservative::errCodeNotFound},
  };
  for (const auto& c : cases) {
    dir.Write("f.dat", c.bytes);
    // The code asked for is in none of the files, so the undamaged one fails as well, with
    // errCodeNotFound.
    auto r = memconservative::Decode(dir.Join("f.dat"), "nosuch");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error() == c.want) << c.name << ": " << r.error().Message();
    // All of these must count as scan errors, in contrast to the file that cannot be opened at the
    // end of this test.
    EXPECT_TRUE(memconservative::IsScanError(r.error())) << c.name;
  }
  dir.Write("f.dat", good);
  auto cn = memconservative::Decode(dir.Join("f.dat"), "CN");
  ASSERT_TRUE(cn.has_value());
  router::GeoSite site;
  // Decode returns the bytes of the single entry without the list's wrapping, so they parse as a
  // GeoSite and not as a GeoSiteList.
  ASSERT_TRUE(site.ParseFromString(*cn));
  EXPECT_EQ(site.country_code(), "CN");
  auto missing = memconservative::Decode(dir.Join("none.dat"), "cn");
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened is not a scan error, which lets a caller tell it from damaged
  // contents.
  EXPECT_FALSE(memconservative::IsScanError(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "failed to open file: " + dir.Join("none.dat") + ", base error: no such file or directory");
}

TEST_F(Geodata, VerifyChecksThatTheFileDecodes) {
  WriteData();
  EXPECT_TRUE(Verify("GeoSite.dat").has_value());
  EXPECT_TRUE(Verify("GeoIP.dat").has_value());
  EXPECT_EQ(Verify("other.dat").error().Message(), "not support name");
  // A web page saved in place of the data file must be refused.
  home.Write("GeoSite.dat", "<html>error</html>");
  EXPECT_FALSE(Verify("GeoSite.dat").has_value());
  // The first 20 bytes of a site file do not form a GeoIP list.
  home.Write("GeoIP.dat", SiteFile().substr(0, 20));
  EXPECT_FALSE(Verify("GeoIP.dat").has_value());
}

TEST_F(Geodata, MissingGeoSiteIsDownloadedAndVerified) {
  testing_support::HttpServer server;
  server.Route("/GeoSite.dat", 200, SiteFile());
  GeoSiteUrl.Store(server.Url("/GeoSite.dat"));
  ASSERT_TRUE(InitGeoSite().has_value());
  EXPECT_TRUE(geoSiteReady.load());
  // A single hit: the check that follows the download reads the stored file and does not fetch it
  // again.
  EXPECT_EQ(server.Hits("/GeoSite.dat"), 1);
  const auto logged = log.Take();
  EXPECT_TRUE(LoggedContains(logged, "Can't find GeoSite.dat, start download"));
  EXPECT_TRUE(LoggedContains(logged, "Download GeoSite.dat finish"));
  struct stat st {};
  ASSERT_EQ(::stat(home.Join("GeoSite.dat").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(LoadGeoSiteMatcher("cn").has_value());
  // Verified once per process: a later call neither checks nor downloads again.
  ASSERT_TRUE(InitGeoSite().has_value());
  EXPECT_EQ(server.Hits("/GeoSite.dat"), 1);
}

TEST_F(Geodata, DamagedGeoSiteIsReplaced) {
  testing_support::HttpServer server;
  server.Route("/GeoSite.dat", 200, SiteFile());
  GeoSiteUrl.Store(server.Url("/GeoSite.dat"));
  // The second byte announces an entry of 127 bytes, but only 8 follow, so the file is present yet
  // fails its check.
  home.Write("GeoSite.dat", "\x0a\x7f garbage");
  ASSERT_TRUE(InitGeoSite().has_value());
  EXPECT_EQ(server.Hits("/GeoSite.dat"), 1);
  const auto logged = log.Take();
  ASSERT_FALSE(logged.empty());
  // rfind from position 0 is a prefix test; the rest of the message is the decoder's own error and
  // is left open.
  EXPECT_EQ(logged[0].Payload.rfind("GeoSite.dat invalid, remove and download: ", 0), 0u) << logged[0].Payload;
  // The damaged bytes must be gone completely, so the whole contents are compared.
  EXPECT_EQ(*ReadFile(home.Join("GeoSite.dat")), SiteFile());
}

TEST_F(Geodata, ErrorReplyIsNeverStored) {
  testing_support::HttpServer server;
  // The two routes fail at different steps: this one at the status, the other with a good status
  // but a body that does not pass the check.
  server.Route("/GeoSite.dat", 500, "internal error");
  server.Route("/GeoIP.dat", 200, "<html>not a data file</html>");
  GeoSiteUrl.Store(server.Url("/GeoSite.dat"));
  GeoIpUrl.Store(server.Url("/GeoIP.dat"));
  auto st = InitGeoSite();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "can't download GeoSite.dat: bad status: 500");
  EXPECT_FALSE(FileExists(home.Join("GeoSite.dat")));
  // The flag must stay false after a failure, so that a later call tries again.
  EXPECT_FALSE(geoSiteReady.load());

  // A 200 reply that does not decode is refused as well; a damaged file stays for the next try.
  GeodataMode = true;
  home.Write("GeoIP.dat", "damaged");
  auto ip = InitGeoIP();
  ASSERT_FALSE(ip.has_value());
  EXPECT_EQ(ip.error().Message().rfind("can't download GeoIP.dat: downloaded file is invalid: ", 0), 0u)
      << ip.error().Message();
  EXPECT_EQ(*ReadFile(home.Join("GeoIP.dat")), "damaged");
  EXPECT_EQ(geoIPReady.load(), 0);
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.Path())) ++files;
  // The failed GeoSite download left nothing behind, so the damaged GeoIP.dat is the one file
  // expected.
  EXPECT_EQ(files, 1);
}

TEST_F(Geodata, GeodataModeDownloadsGeoIP) {
  testing_support::HttpServer server;
  server.Route("/GeoIP.dat", 200, IPFile());
  GeoIpUrl.Store(server.Url("/GeoIP.dat"));
  GeodataMode = true;
  ASSERT_TRUE(InitGeoIP().has_value());
  // The value has to be 1 and not merely non-zero, since 2 stands for the country database.
  EXPECT_EQ(geoIPReady.load(), 1);
  const auto logged = log.Take();
  EXPECT_TRUE(LoggedContains(logged, "Can't find GeoIP.dat, start download"));
  EXPECT_TRUE(LoggedContains(logged, "Download GeoIP.dat finish"));
  // The downloaded file must also serve a lookup, not just pass its check.
  EXPECT_TRUE(LoadGeoIPMatcher("us").has_value());
}

TEST_F(Geodata, CountryDatabaseIsDownloadedWhenMissingAndReplacedWhenDamaged) {
  testing_support::TempDir work;
  // The database is made in a directory of its own, so the home directory starts without one and
  // the first call has to download it.
  ASSERT_TRUE(mmdb::testdata::MakeCountryDatabase(work.Join("c.mmdb")));
  testing_support::HttpServer server;
  server.Route("/Country.mmdb", 200, *ReadFile(work.Join("c.mmdb")));
  server.Route("/broken.mmdb", 500, "oops");
  MmdbUrl.Store(server.Url("/Country.mmdb"));

  ASSERT_TRUE(InitGeoIP().has_value());
  EXPECT_TRUE(LoggedContains(log.Take(), "Can't find MMDB, start download"));
  EXPECT_TRUE(mmdb::Verify());
  EXPECT_EQ(geoIPReady.load(), 2);

  // The first call left the flag at 2, and with that value InitGeoIP would not look at the damaged
  // file.
  geoIPReady = 0;
  home.Write("Country.mmdb", "not a database");
  ASSERT_TRUE(InitGeoIP().has_value());
  EXPECT_TRUE(LoggedContains(log.Take(), "MMDB invalid, remove and download"));
  EXPECT_TRUE(mmdb::Verify());
  // One hit for the missing file and one for the damaged one.
  EXPECT_EQ(server.Hits("/Country.mmdb"), 2);

  ::unlink(home.Join("Country.mmdb").c_str());
  // The flag is still 2 from the previous call. Presence is tested before the flag, so the deleted
  // file is asked for again all the same, this time from a route that fails.
  MmdbUrl.Store(server.Url("/broken.mmdb"));
  auto st = InitGeoIP();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "can't download MMDB: bad status: 500");
  // The error reply must not end up on disk as the database.
  EXPECT_FALSE(FileExists(home.Join("Country.mmdb")));
}

}  // namespace
}  // namespace core::component::geodata
