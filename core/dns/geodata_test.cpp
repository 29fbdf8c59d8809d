// The resolver's GeoSite policy entries and its GeoIP filter in geodata mode, over small
// geodata files written by the test.
#include <gtest/gtest.h>

#include "core/common/task/runtime.hpp"
#include "core/component/geodata/router/router.hpp"
#include "core/component/geodata/settings.hpp"
#include "core/constant/path.hpp"
#include "core/dns/resolver.hpp"
#include "testing/dns_fakes.hpp"
#include "testing/testing.hpp"

namespace core::dns {
namespace {

namespace router = component::geodata::router;
using common::task::RunSync;
using testing_support::FakeDNSClient;

std::string siteFile() {
  router::GeoSiteList list;
  auto* cn = list.add_entry();
  cn->set_country_code("CN");
  auto* d = cn->add_domain();
  d->set_type(router::Domain::RootDomain);
  d->set_value("example.cn");
  return list.SerializeAsString();
}

// CIDR addresses are raw bytes in network order, four for IPv4. The explicit length 4 keeps the
// zero bytes, which would otherwise end the string early.
std::string ipFile() {
  router::GeoIPList list;
  auto add = [&](const char* code, std::string ip, uint32_t prefix) {
    auto* g = list.add_entry();
    g->set_country_code(code);
    auto* c = g->add_cidr();
    c->set_ip(std::move(ip));
    c->set_prefix(prefix);
  };
  add("US", std::string("\xc0\x00\x02\x00", 4), 24);  // 192.0.2.0/24
  add("CN", std::string("\x0a\x00\x00\x00", 4), 8);   // 10.0.0.0/8
  return list.SerializeAsString();
}

// Each test gets a fresh home directory with both geodata files in it, and fake upstreams that are
// looked up by server address. The home path and the geodata mode are process-wide, so TearDown
// has to restore them for the tests that follow.
class ResolverGeodata : public ::testing::Test {
 protected:
  void SetUp() override {
    before = constant::Path.HomeDir();
    constant::Path.SetHomeDir(home.Path());
    home.Write("GeoSite.dat", siteFile());
    home.Write("GeoIP.dat", ipFile());
    // The names double as server addresses in the configs below.
    for (const char* n : {"main", "fallback", "policy"}) {
      fakes[n] = std::make_shared<FakeDNSClient>(n);
    }
    // Replaces the building of real clients. at() throws for a server that has no fake, so a
    // misspelt address fails the test instead of going unnoticed.
    tuning.Clients = [this](const std::vector<NameServer>& servers, ResolverPtr) {
      std::vector<ClientPtr> out;
      for (const auto& s : servers) out.push_back(fakes.at(s.Addr));
      return out;
    };
  }
  void TearDown() override {
    component::geodata::GeodataMode.store(false);
    constant::Path.SetHomeDir(before);
  }
  // Gives the first address as text, or the error message when the lookup fails, so one string
  // comparison covers both outcomes.
  std::string first(const DNSResolverPtr& r, const std::string& host) {
    auto ips = RunSync(r->LookupIPv4(Context::Background(), host));
    return ips ? ips->at(0).to_string() : ips.error().Message();
  }

  testing_support::TempDir home;
  std::string before;
  std::map<std::string, std::shared_ptr<FakeDNSClient>> fakes;
  Tuning tuning;
};

TEST_F(ResolverGeodata, InversedGeoSitePolicyWrittenInCapitals) {
  fakes["main"]->AnswerA({"10.0.0.1"}, 60);
  fakes["policy"]->AnswerA({"10.0.0.2"}, 60);
  ResolverConfig cfg;
  cfg.Main = {NameServer{.Addr = "main"}};
  // The key mixes cases on purpose, since the prefix is compared without regard to case. The "!"
  // turns the list round, so the policy's servers get the names that are not in cn.
  cfg.NameServerPolicy = {{"GeoSite:!cn", {NameServer{.Addr = "policy"}}}};
  auto r = NewResolver(cfg, tuning);
  EXPECT_EQ(first(r, "www.example.cn"), "10.0.0.1");  // inside the list: not the policy's
  EXPECT_EQ(first(r, "example.org"), "10.0.0.2");     // outside: the policy's servers
}

TEST_F(ResolverGeodata, GeoIPFilterUsesTheConfiguredCode) {
  // The mode must be on before the filter matches, so that the country is read from GeoIP.dat.
  component::geodata::GeodataMode.store(true);
  fakes["fallback"]->AnswerA({"10.9.9.9"}, 60);
  struct Case {
    std::string code;
    std::string mainIP;
    std::string want;
  };
  const Case cases[] = {
      {"US", "192.0.2.5", "192.0.2.5"},  // in the configured country: trusted
      {"US", "10.1.1.1", "10.9.9.9"},    // elsewhere, private or not: the fallback's
      {"CN", "10.1.1.1", "10.1.1.1"},
      {"CN", "192.0.2.5", "10.9.9.9"},
  };
  for (const auto& c : cases) {
    // Sets the main answer anew for each case. The resolver is also built anew, so its cache
    // cannot hand x.test the previous case's address.
    fakes["main"]->AnswerA({c.mainIP}, 60);
    ResolverConfig cfg;
    cfg.Main = {NameServer{.Addr = "main"}};
    cfg.Fallback = {NameServer{.Addr = "fallback"}};
    cfg.FallbackFilter.GeoIP = true;
    cfg.FallbackFilter.GeoIPCode = c.code;
    auto r = NewResolver(cfg, tuning);
    EXPECT_EQ(first(r, "x.test"), c.want) << c.code << " " << c.mainIP;
  }
}

}  // namespace
}  // namespace core::dns
