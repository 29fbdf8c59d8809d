/*
 * Runs the fallback filters over small tables of addresses and names. An address filter that
 * matches means the main servers' answer is dropped for the fallback's, so true stands for "do not
 * keep this address". The geodata case changes process-wide settings and puts them back at its
 * end.
 */
#include "core/dns/filters.hpp"

#include <gtest/gtest.h>

#include "core/component/geodata/settings.hpp"
#include "core/constant/path.hpp"
#include "testing/testing.hpp"

namespace core::dns {
namespace {

// The parse result is dereferenced unchecked, so s must be a valid address literal.
IP ip(const char* s) { return *common::net::ParseIP(s); }

TEST(FallbackFilters, Prefixes) {
  struct Case {
    const char* prefix;
    int bits;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0", 8, "10.255.1.2", true},      {"10.0.0.0", 8, "11.0.0.1", false},
      {"192.168.1.0", 23, "192.168.0.9", true}, {"192.168.2.0", 23, "192.168.1.9", false},
      {"0.0.0.0", 0, "8.8.8.8", true},          {"10.0.0.0", 8, "::ffff:10.1.1.1", true},
      {"fd00::", 8, "fdab::1", true},           {"fd00::", 8, "fe80::1", false},
      {"10.0.0.0", 8, "fd00::1", false},        {"::ffff:10.0.0.0", 104, "10.9.9.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipnetFilter({ip(c.prefix), c.bits}).Match(ip(c.addr)), c.want)
        << c.prefix << "/" << c.bits << " " << c.addr;
  }
}

TEST(FallbackFilters, GeoIPWithoutDatabase) {
  // No country database: no address has a country, so only the private ones are spared.
  geoipFilter cn("CN");
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},  {"8.8.8.8", true},  {"192.168.1.1", false}, {"172.20.0.1", false},
      {"172.32.0.1", true}, {"fd12::1", false}, {"fe80::1", true},      {"10.1.1.1", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(cn.Match(ip(addr)), want) << addr;
}

TEST(FallbackFilters, GeoIPInGeodataModeWithoutFileNeverMatches) {
  testing_support::TempDir home;
  const std::string before = constant::Path.HomeDir();
  constant::Path.SetHomeDir(home.Path());
  component::geodata::GeodataMode.store(true);
  geoipFilter f("us");
  EXPECT_FALSE(f.Match(ip("8.8.8.8")));  // logged, and tried again next time
  EXPECT_FALSE(f.Match(ip("8.8.8.8")));
  component::geodata::GeodataMode.store(false);
  constant::Path.SetHomeDir(before);
}

TEST(FallbackFilters, Domains) {
  // The malformed "bad..pattern" must not stop the other patterns from working.
  auto f = NewDomainFilter({"+.google.com", "*.one.test", "bad..pattern", "exact.test"});
  const std::pair<const char*, bool> cases[] = {
      {"google.com", true}, {"a.b.google.com", true},  {"x.one.test", true},  {"a.x.one.test", false},
      {"exact.test", true}, {"sub.exact.test", false}, {"other.test", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(f->Match(name), want) << name;
}

}  // namespace
}  // namespace core::dns
