/*
 * Tests country lookups against a small generated database, and the behaviour when the file is
 * missing or damaged. Each test works in its own temporary directory; those that go through Verify
 * or Instance first point the global home directory there.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "core/constant/path.hpp"
#include "core/component/mmdb/mmdb.hpp"
#include "core/component/mmdb/testdata/fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace core::component::mmdb {
namespace {

std::string Code(const Reader& r, const char* ip) { return r.LookupCode(boost::asio::ip::make_address(ip)); }

TEST(CountryDatabase, LooksUpCountryCodes) {
  testing_support::TempDir dir;
  ASSERT_TRUE(testdata::MakeCountryDatabase(dir.Join("Country.mmdb")));
  auto r = Reader::Open(dir.Join("Country.mmdb"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Code(**r, "203.0.113.9"), "JP");
  EXPECT_EQ(Code(**r, "198.51.100.1"), "US");
  EXPECT_EQ(Code(**r, "2001:db8::1"), "DE");
  // An IPv4-mapped address is not is_v4, so it takes the 16-byte path and must still give the IPv4
  // network's country.
  EXPECT_EQ(Code(**r, "::ffff:203.0.113.9"), "JP");
  EXPECT_EQ(Code(**r, "8.8.8.8"), "");
  EXPECT_EQ(Code(**r, "2001:db9::1"), "");
  // The first four bytes alone would give JP; the length of five must make the lookup refuse them.
  const uint8_t five[5] = {203, 0, 113, 9, 0};
  EXPECT_EQ((*r)->LookupCode(std::span<const uint8_t>(five, 5)), "");
}

TEST(CountryDatabase, VerifyRefusesWhatIsNotADatabase) {
  testing_support::TempDir dir;
  constant::Path.SetHomeDir(dir.Path());
  EXPECT_FALSE(Verify());  // missing
  dir.Write("Country.mmdb", "HTTP/1.1 500 Internal Server Error");
  EXPECT_FALSE(Verify());
  EXPECT_FALSE(CheckFile(dir.Join("Country.mmdb")).has_value());
  ASSERT_TRUE(testdata::MakeCountryDatabase(dir.Join("country.MMDB")));
  ::unlink(dir.Join("Country.mmdb").c_str());
  EXPECT_TRUE(Verify());  // found under another letter case
}

// Instance keeps its reader for the whole process, so this test needs to make the first call to
// it; after an earlier call the damaged file would not be read and nothing would be logged.
TEST(CountryDatabase, InstanceOfADamagedDatabaseMatchesNothingAndTheProcessGoesOn) {
  testing_support::TempDir dir;
  constant::Path.SetHomeDir(dir.Path());
  dir.Write("Country.mmdb", "damaged");
  testing_support::LogCapture log;
  const Reader& first = Instance();
  EXPECT_FALSE(first.Loaded());
  EXPECT_EQ(Code(first, "203.0.113.9"), "");
  const auto logged = log.Take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].LogLevel, core::log::LogLevel::Error);
  EXPECT_EQ(logged[0].Payload.rfind("Can't load mmdb: ", 0), 0u) << logged[0].Payload;
  // Opened once: a later call returns the same reader, even after the file is mended.
  ASSERT_TRUE(testdata::MakeCountryDatabase(dir.Join("Country.mmdb")));
  EXPECT_EQ(&Instance(), &first);
}

}  // namespace
}  // namespace core::component::mmdb
