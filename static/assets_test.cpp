/*
 * Checks the directory view over a small tree and the answers of FakeFile. The tree puts "b/"
 * beside "b1.txt" and nests "b/d", so that prefix matching, ordering and recursion show in the
 * results. The directory tests share kTree, and a change to it must keep the paths sorted, as the
 * lookups are binary searches.
 */
#include "static/assets.hpp"

#include <gtest/gtest.h>

namespace tray::static_ {
namespace {

using Names = std::vector<std::string>;

// Sorted by path, as the embedding step lists them.
const embedded::File kTree[] = {
    {"a.txt", "A"},
    {"b/c.txt", "C"},
    {"b/d/e.txt", "E"},
    {"b/z.txt", "Z"},
    {"b1.txt", "B1"},
    {"lang/en.lang", "en"},
    {"lang/zh-Hans.lang", "hans"},
};

TEST(GetAllFileNames, ListsFilesInDirectoryOrderAndDescendsOnlyWhenAsked) {
  struct Case {
    std::string dir;
    bool recursive;
    Names want;
  };
  const Case cases[] = {
      {"", false, {"a.txt", "b1.txt"}},
      {".", false, {"a.txt", "b1.txt"}},
      {"", true, {"a.txt", "b/c.txt", "b/d/e.txt", "b/z.txt", "b1.txt", "lang/en.lang", "lang/zh-Hans.lang"}},
      {"b", false, {"b/c.txt", "b/z.txt"}},
      {"b", true, {"b/c.txt", "b/d/e.txt", "b/z.txt"}},
      {"b\\d", false, {"b/d/e.txt"}},
      {"lang", false, {"lang/en.lang", "lang/zh-Hans.lang"}},
  };
  for (const auto& c : cases) {
    auto got = GetAllFileNames(kTree, c.dir, c.recursive, false);
    // Stops the test on a failure, since the next line reads the value.
    ASSERT_TRUE(got) << c.dir;
    EXPECT_EQ(*got, c.want) << "dir " << c.dir << " recursive " << c.recursive;
  }
}

TEST(GetAllFileNames, AMissingDirectoryOrAFileIsAnError) {
  // "a.txt" is a file and "b/c" only the beginning of a file name. The lenient flag does not
  // excuse the directory asked for, only those below it.
  for (std::string_view dir : {"nope", "a.txt", "b/c"}) {
    auto got = GetAllFileNames(kTree, dir, true, true);
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error().Message(), "open " + std::string(dir) + ": file does not exist");
  }
}

TEST(DirectoryEntries, NamesSubdirectoriesWithASlashInNameOrder) {
  // "b/" is ordered as "b", ahead of "b1.txt".
  EXPECT_EQ(DirectoryEntries(kTree, ""), (Names{"a.txt", "b/", "b1.txt", "lang/"}));
  EXPECT_EQ(DirectoryEntries(kTree, "b"), (Names{"c.txt", "d/", "z.txt"}));
  EXPECT_TRUE(DirectoryEntries(kTree, "nope").empty());
  EXPECT_NE(FindFile(kTree, "b/d/e.txt"), nullptr);
  // A directory has no record of its own in the list, so FindFile does not see it.
  EXPECT_EQ(FindFile(kTree, "b/d"), nullptr);
}

TEST(FakeFile, AnswersLikeAnIrregularFileOverItsBytes) {
  FakeFile none{.name = "lang/en.lang"};
  EXPECT_EQ(none.Size(), -1);
  EXPECT_EQ(none.Sys(), nullptr);
  EXPECT_FALSE(none.IsDir());
  EXPECT_EQ(none.Name(), "lang/en.lang");
  EXPECT_EQ(none.Mode().type(), std::filesystem::file_type::unknown);
  EXPECT_EQ(none.Mode().permissions(), std::filesystem::perms::none);

  FakeFile some{.name = "x", .data = std::make_shared<const std::string>("12345")};
  EXPECT_EQ(some.Size(), 5);
  EXPECT_EQ(*some.Sys(), "12345");
  // Taken before ModTime is asked, which reads the clock at the call.
  const auto before = std::chrono::system_clock::now();
  EXPECT_GE(some.ModTime(), before);
}

}  // namespace
}  // namespace tray::static_
