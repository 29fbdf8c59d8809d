/*
 * Checks the two text functions of the profile list against tables of inputs and wanted results;
 * neither test needs a file or the shared list.
 */
#include "profile/profile.hpp"

#include <gtest/gtest.h>

namespace tray::profile {
namespace {

// A slash does not end the directory part, so "dir/work.yaml" keeps "dir/", and "a\b" stays whole
// because no ".yaml" follows its backslash.
TEST(Profile, GetConfigName) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"C:\\p\\work.yaml", "work"},  {"work.yaml", "work"}, {"C:\\p\\work.yaml.bak", "work"},
      {"dir/work.yaml", "dir/work"}, {"work", "work"},      {"a\\b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetConfigName(c.in), c.want) << c.in;
}

TEST(Profile, GetTagLineUrl) {
  struct {
    std::string_view line, want;
  } cases[] = {
      {"# Vorla.Tiko : https://sub.example/a?t=1", "https://sub.example/a?t=1"},
      {"# Vorla-Tiko : http://x", "http://x"},  // any one character after "Vorla"
      {"junk # Vorla.Tiko : https://x/y\r", "https://x/y"},
      {"# Vorla.Tiko : ftp://x", ""},
      {"# Vorla.Tiko : ", ""},
      {"proxies: []", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetTagLineUrl(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace tray::profile
