#include "controller/core.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/state.hpp"
#include "config/config.hpp"
#include "constant/path.hpp"
#include "core/common/value/yaml.hpp"
#include "testing/copied_program.hpp"
#include "testing/testing.hpp"

namespace tray::controller {
namespace {

using core::common::value::ToYamlText;

Result<Value> runChain(const std::vector<PreHandle>& steps) {
  std::optional<Value> doc;
  for (const auto& s : steps) {
    auto next = s(std::move(doc));
    if (!next) return next;
    doc = std::move(*next);
  }
  return *doc;
}

TEST(CoreDriver, OverlaysReplaceWholeTopLevelKeysLaterWins) {
  testing_support::TempDir dir;
  dir.Write("p.yaml",
            "mixed-port: 1\nmode: global\ndns: {enable: false, listen: ':53', ipv6: true}\n"
            "tun: {enable: true}\nrules: ['MATCH,DIRECT']\n");
  dir.Write("dns.yaml", "dns: {enable: true}\n");
  dir.Write("tun.yaml", "tun: {enable: false, stack: system}\ndns: {enable: true, listen: '127.0.0.1:1053'}\n");
  dir.Write("general.yaml", "mixed-port: 7890\nmode: Rule\n");
  auto doc = runChain({loadConfig(dir.Join("p.yaml")), mixinConfigToOrigin(dir.Join("dns.yaml")),
                       mixinConfigToOrigin(dir.Join("tun.yaml")), mixinConfigToOrigin(dir.Join("general.yaml"))});
  ASSERT_TRUE(doc) << doc.error().Message();
  const auto& m = doc->AsMapping();
  // The profile's dns mapping is gone whole (no ipv6 left), and the TUN overlay's came last.
  EXPECT_EQ(ToYamlText(*m.Find("dns"), true),
            ToYamlText(Value(core::common::value::Mapping{{"enable", true}, {"listen", "127.0.0.1:1053"}}), true));
  EXPECT_EQ(m.Find("mixed-port")->AsInt(), 7890);
  EXPECT_EQ(m.Find("mode")->AsString(), "Rule");
  EXPECT_FALSE(m.Find("tun")->AsMapping().Find("enable")->AsBool());
  ASSERT_NE(m.Find("rules"), nullptr);  // untouched keys stay
  auto parsed = core::config::Parse(ToYamlText(*doc));
  EXPECT_TRUE(parsed) << parsed.error().Message() << "\n" << ToYamlText(*doc);
}

TEST(CoreDriver, ReadingProfilesAndOverlays) {
  testing_support::TempDir dir;
  dir.Write("empty.yaml", "");
  dir.Write("list.yaml", "- a\n- b\n");
  auto empty = readYamlWithMap(dir.Join("empty.yaml"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsMapping() && empty->AsMapping().empty());
  EXPECT_FALSE(readYamlWithMap(dir.Join("list.yaml")));
  auto missing = readYamlWithMap(dir.Join("gone.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "No such config file on the path");
  // A missing overlay fails its step even for a sound profile.
  EXPECT_FALSE(runChain({loadConfig(dir.Join("empty.yaml")), mixinConfigToOrigin(dir.Join("gone.yaml"))}));
}

// Runs in a copy of the test program: the settings and profiles live beside it.
TEST(CoreDriver, DISABLED_ChildSwitchesAndLookup) {
  VORLA_COPIED_ONLY();
  std::filesystem::create_directories(constant::ProfileDir());
  config::LoadConfig();
  // TUN on, DNS off: the DNS overlay is still laid on, before the TUN overlay.
  config::Set("mixin.tun", Value("on"));
  auto c = NewCore(constant::ProfileDir() + "/config.yaml", {}, {});
  EXPECT_EQ(c.preHandleChains.size(), 3u);
  config::Set("mixin.tun", Value("off"));
  config::Set("mixin.general", Value("on"));
  config::Set("mixin.dns", Value("on"));
  EXPECT_EQ(NewCore("x", {}, {}).preHandleChains.size(), 3u);
  config::Set("mixin.general", Value("off"));
  config::Set("mixin.dns", Value("off"));
  EXPECT_EQ(NewCore("x", {}, {}).preHandleChains.size(), 1u);

  std::filesystem::create_directories(constant::ProfileDir() + "/dir.yaml");
  { std::ofstream(constant::ProfileDir() + "/Work.yaml") << "mode: rule\n"; }
  EXPECT_EQ(CheckConfig("Work"), std::make_pair(true, std::string("Work.yaml")));
  // Letter case counts, and a directory is no profile.
  EXPECT_FALSE(CheckConfig("work").first);
  EXPECT_FALSE(CheckConfig("dir").first);
  common::CoreRunning = true;
  EXPECT_FALSE(ApplyConfig("work", false));
  EXPECT_TRUE(common::CoreRunning);  // a profile not found leaves it as it was
}

TEST(CoreDriver, SwitchesAndLookupBesideTheProgram) {
  testing_support::CopiedProgram prog;
  auto r = prog.Run("CoreDriver.DISABLED_ChildSwitchesAndLookup");
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
}  // namespace tray::controller
