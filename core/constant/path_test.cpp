/*
 * Checks how paths are joined to a home directory, confined to it, and searched for data files
 * there. Most cases build their own path object, so the process-wide Path is left alone. The
 * purely textual cases use made-up directories, while those that depend on links or directory
 * listings create real entries in a TempDir. Expected strings use forward slashes.
 */
#include "core/constant/path.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace core::constant {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(Path, Defaults) {
  const char* home = std::getenv("HOME");
  // The default constructor falls back to the working directory without HOME, and the expected
  // value below cannot be built from a null pointer.
  ASSERT_NE(home, nullptr);
  path p;
  EXPECT_EQ(p.HomeDir(), (fs::path(home) / ".config" / "vorla").lexically_normal().string());
  EXPECT_EQ(p.Config(), "config.yaml");
  EXPECT_EQ(p.geoIPFileName(), "GeoIP.dat");
  EXPECT_EQ(p.geoSiteFileName(), "GeoSite.dat");
  p.SetConfig("profiles/a.yaml");
  p.SetHomeDir("/srv/vorla");
  EXPECT_EQ(p.Config(), "profiles/a.yaml") << "used unchanged";
  EXPECT_EQ(p.HomeDir(), "/srv/vorla");
}

// In "a/../../b" the first ".." removes "a", the second finds nothing left to remove and is kept,
// giving "../b". In "/../a" the path is rooted, so the ".." is dropped.
TEST(Path, CleanPath) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},       {".", "."}, {"a/b/../c", "a/c"}, {"a//b/./c/", "a/b/c"}, {"../a", "../a"}, {"a/../../b", "../b"},
      {"/../a", "/a"}, {"/", "/"}, {"/x/y/..", "/x"},   {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Path, ResolveAndJoins) {
  path p("/home/u/.config/vorla", "config.yaml");
  EXPECT_EQ(p.Resolve("/etc/providers/a.yaml"), "/etc/providers/a.yaml") << "absolute: unchanged";
  EXPECT_EQ(p.Resolve("/etc/../x"), "/etc/../x") << "absolute: not even cleaned";
  EXPECT_EQ(p.Resolve("providers/../rules/r.yaml"), "/home/u/.config/vorla/rules/r.yaml");
  EXPECT_EQ(p.Resolve("../x.yaml"), "/home/u/.config/x.yaml") << "Resolve itself does not confine";
  // The join gives the home directory plus a trailing slash, which cleaning removes.
  EXPECT_EQ(p.Resolve(""), "/home/u/.config/vorla");
  EXPECT_EQ(p.GetAssetLocation("GeoIP.dat"), "/home/u/.config/vorla/GeoIP.dat");
  EXPECT_EQ(p.Cache(), "/home/u/.config/vorla/cache.db");
}

TEST(Path, ResolveConfinedRejectsEscapes) {
  TempDir dir;
  fs::create_directories(dir.Join("home/providers"));
  fs::create_directories(dir.Join("outside"));
  fs::create_directory_symlink(dir.Join("outside"), dir.Join("home/out-link"));
  fs::create_directory_symlink(dir.Join("home/providers"), dir.Join("home/in-link"));
  path p(dir.Join("home"), "config.yaml");
  const std::string home = dir.Join("home");

  struct Case {
    std::string in;
    std::string want;  // "" when rejected
  };
  // "providers/../../x.yaml" cleans to "../x.yaml" and fails on its text alone. "out-link/x.yaml"
  // passes that check and is rejected only after the link is followed, although x.yaml does not
  // exist.
  std::vector<Case> cases = {
      {"providers/a.yaml", home + "/providers/a.yaml"},
      {"providers/../b.yaml", home + "/b.yaml"},
      {"new/dir/c.yaml", home + "/new/dir/c.yaml"},
      {"in-link/d.yaml", home + "/in-link/d.yaml"},
      {".", home},
      {"/etc/passwd", ""},
      {"../outside/x.yaml", ""},
      {"providers/../../x.yaml", ""},
      {"..", ""},
      {"out-link/x.yaml", ""},
      // Cleaned before use: the caller opens home/x.yaml, never the link's parent.
      {"out-link/../x.yaml", home + "/x.yaml"},
      {"out-link", ""},
  };
  for (const auto& c : cases) {
    auto r = p.ResolveConfined(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in << " gave " << r.value_or("");
      // The message quotes the input as given, not its cleaned form.
      EXPECT_EQ(r.error().Message(), "path is not inside the home directory: " + c.in);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Needs a case-sensitive file system, since GeoIP.dat and geoip.dat must exist side by side. Each
// lookup lists the directory afresh, so removing or adding a file changes the next answer.
TEST(Path, DataFilesAreFoundWithoutRegardToCase) {
  TempDir dir;
  dir.Write("country.MMDB", "x");
  dir.Write("GeoIP.dat", "x");
  dir.Write("geoip.dat", "x");
  fs::create_directory(dir.Join("GeoSite.dat"));
  path p(dir.Path(), "config.yaml");

  EXPECT_EQ(p.MMDB(), dir.Join("country.MMDB"));
  EXPECT_EQ(p.geoIPFileName(), "GeoIP.dat") << "MMDB remembers nothing";
  EXPECT_EQ(p.GeoIP(), dir.Join("GeoIP.dat")) << "upper case sorts first";
  EXPECT_EQ(p.geoIPFileName(), "GeoIP.dat");
  EXPECT_EQ(p.GeoSite(), dir.Join("GeoSite.dat")) << "the directory is skipped; the default name";
  EXPECT_EQ(p.geoSiteFileName(), "GeoSite.dat");

  fs::remove(dir.Join("GeoIP.dat"));
  dir.Write("geosite.DAT", "x");
  EXPECT_EQ(p.GeoIP(), dir.Join("geoip.dat"));
  EXPECT_EQ(p.geoIPFileName(), "geoip.dat");
  // The directory GeoSite.dat still sorts first, but the search passes over it and goes on to the
  // file.
  EXPECT_EQ(p.GeoSite(), dir.Join("geosite.DAT"));
  EXPECT_EQ(p.geoSiteFileName(), "geosite.DAT");

  fs::remove(dir.Join("geoip.dat"));
  EXPECT_EQ(p.GeoIP(), dir.Join("GeoIP.dat")) << "no match: the target name";
  EXPECT_EQ(p.geoIPFileName(), "geoip.dat") << "the remembered name stays";
}

// Data file lookups must list the directory and so return an empty string, whereas plain joins
// never touch the disk. ResolveConfined also succeeds, because weakly_canonical accepts parts that
// do not exist.
TEST(Path, MissingHomeDirectory) {
  TempDir dir;
  path p(dir.Join("missing"), "config.yaml");
  EXPECT_EQ(p.MMDB(), "");
  EXPECT_EQ(p.GeoIP(), "");
  EXPECT_EQ(p.GeoSite(), "");
  EXPECT_EQ(p.Cache(), dir.Join("missing/cache.db"));
  EXPECT_EQ(p.GetAssetLocation("GeoIP.dat"), dir.Join("missing/GeoIP.dat"));
  EXPECT_EQ(p.ResolveConfined("a/b.yaml").value(), dir.Join("missing/a/b.yaml"));
}

// Cache copies the home directory once under the lock, so each result must match one complete
// setting, never a mixture of the two.
TEST(Path, SetWhileReading) {
  path p("/a", "config.yaml");
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) p.SetHomeDir(i % 2 ? "/a" : "/bb/cc");
  });
  for (int i = 0; i < 2000; ++i) {
    std::string c = p.Cache();
    ASSERT_TRUE(c == "/a/cache.db" || c == "/bb/cc/cache.db") << c;
  }
  writer.join();
}

}  // namespace
}  // namespace core::constant
