#include "profile/write.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/common/utils/file.hpp"
#include "testing/testing.hpp"

namespace tray::profile {
namespace {

TEST(ProfileWrite, WholeFileModeAndCheck) {
  testing_support::TempDir dir;
  const std::string path = dir.Join("p.yaml");
  ASSERT_TRUE(WriteProfile(path, HeaderLine("https://s.example/x") + "proxy-groups: []\n"));
  EXPECT_EQ(core::common::utils::ReadFile(path).value_or(""),
            "# Vorla.Tiko : https://s.example/x\n\nproxy-groups: []\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new content that fails its check leaves the old file as it was.
  auto refuse = [](std::string_view) -> Status { return std::unexpected(core::common::errors::Error("no")); };
  EXPECT_FALSE(WriteProfile(path, "x", refuse));
  EXPECT_EQ(core::common::utils::ReadFile(path).value_or(""),
            "# Vorla.Tiko : https://s.example/x\n\nproxy-groups: []\n");
  // A write that cannot happen (no such folder) reports it.
  EXPECT_FALSE(WriteProfile(dir.Join("missing/p.yaml"), "x"));
}

}  // namespace
}  // namespace tray::profile
