#include "core/hub/executor/executor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/listener/listener.hpp"
#include "core/tunnel/proxies.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/testing.hpp"

namespace core::hub::executor {
namespace {

class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("executor-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ReadConfigTest, MissingEmptyBadAndGood) {
  EXPECT_FALSE(readConfig((dir_ / "absent.yaml").string()).has_value());

  const std::string empty = write("empty.yaml", "");
  auto e = readConfig(empty);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "configuration file " + empty + " is empty");

  EXPECT_FALSE(ParseWithPath(write("bad.yaml", "port: [1\n")).has_value());

  auto good = ParseWithPath(write("good.yaml", "mixed-port: 7890\nmode: direct\n"));
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ((*good)->General.Inbound.MixedPort, 7890);
  EXPECT_EQ((*good)->General.Mode, tunnel::TunnelMode::Direct);
}

TEST(ApplyConfig, InstallsTheConfigurationAndKeepsListenersWithoutForce) {
  const uint16_t port = ::testing_support::FreePort();
  auto first = config::Parse("mixed-port: " + std::to_string(port) +
                             "\nmode: direct\nauthentication: ['alice:s3cret']\n"
                             "proxy-groups:\n  - {name: pick, type: select, proxies: [DIRECT]}\n"
                             "rules:\n  - MATCH,pick\n");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ApplyConfig(**first, true);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Direct);
  EXPECT_TRUE(tunnel::Proxies()->contains("pick"));
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
  config::General g = GetGeneral();
  EXPECT_EQ(g.Inbound.Authentication, std::vector<std::string>{"alice"});

  // A refresh without force changes the rules but leaves the port listeners alone.
  auto second = config::Parse("mode: rule\n");
  ASSERT_TRUE(second.has_value());
  ApplyConfig(**second, false);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
  EXPECT_FALSE(tunnel::Proxies()->contains("pick"));
  EXPECT_EQ(listener::GetPorts().MixedPort, port);

  ApplyConfig(**second, true);
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
}

}  // namespace
}  // namespace core::hub::executor
