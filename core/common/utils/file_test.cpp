/*
 * Exercises whole-file reads and atomic replacement against real files in a temporary directory.
 * Each replacement test looks at both the content of the target and the number of directory
 * entries, since a leftover temporary file would show only in the count. The failure cases compare
 * the error texts, which pins down the step that is reported.
 */
#include "core/common/utils/file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace core::common::utils {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The {} becomes a default-constructed directory_iterator, which is the end iterator, so the
// distance is the number of entries.
size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteFileAtomic, ReplacesTheFileWholeWithAPlainMode) {
  testing_support::TempDir dir;
  const std::string path = dir.Join("a.yaml");
  dir.Write("a.yaml", "old");
  std::string seen;
  // The check runs between the write and the rename, so reading tmp here captures what is about to
  // replace "old".
  ASSERT_TRUE(WriteFileAtomic(path, bytes("new"), [&](const std::string& tmp) -> Status {
    seen = slurp(tmp);  // the bytes are all there before they take the file's place
    return {};
  }));
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(slurp(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(dir.Path()), 1u);
}

TEST(WriteFileAtomic, AFailureLeavesTheFileAsItWas) {
  testing_support::TempDir dir;
  const std::string path = dir.Join("a.yaml");
  dir.Write("a.yaml", "old");
  auto rejected = WriteFileAtomic(path, bytes("bad"), [](const std::string&) -> Status { return Fail("not yaml"); });
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Message(), "not yaml");
  EXPECT_EQ(slurp(path), "old");
  EXPECT_EQ(entries(dir.Path()), 1u);  // no temporary file left behind

  // The parent directory does not exist, so creating the temporary file is the step that fails,
  // and the error names that file and not the target.
  const std::string missing = dir.Join("no/such/dir/a.yaml");
  auto st = WriteFileAtomic(missing, bytes("x"));
  ASSERT_FALSE(st);
  // The suffix filled in by mkostemp differs from run to run, so only the start and the end of the
  // message are compared; rfind with position 0 is a prefix test.
  EXPECT_EQ(st.error().Message().rfind("open " + missing + ".tmp-", 0), 0u) << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": no such file or directory")) << st.error().Message();

  auto worded = WriteFileAtomic(missing, bytes("x"), {},
                                [](std::string_view op, const std::string&, int) { return Error(std::string(op)); });
  ASSERT_FALSE(worded);
  EXPECT_EQ(worded.error().Message(), "open");
}

TEST(ReadFile, TheWholeFileOrTheStepThatFailed) {
  testing_support::TempDir dir;
  std::string big(200 * 1024, 'x');  // more than one read
  // A different last byte makes a lost or misplaced tail show up in the comparison.
  big.back() = 'y';
  dir.Write("big", big);
  auto text = ReadFile(dir.Join("big"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, big);
  auto raw = ReadFileBytes(dir.Join("big"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), big);

  auto missing = ReadFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.Join("none") + ": no such file or directory");
  // Linux lets a directory be opened read-only and refuses the read with EISDIR, which reaches the
  // error path inside the read loop.
  auto folder = ReadFileBytes(dir.Path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + dir.Path() + ": is a directory");
}

}  // namespace
}  // namespace core::common::utils
