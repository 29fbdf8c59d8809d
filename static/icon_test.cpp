/*
 * Exercises the icon store on real files. The first three tests hand a directory of their own to
 * iconBytesToFilePathIn; the last goes through SetNotifyIcon and the environment. Modes, inodes
 * and link types are checked beside the content, because reuse and replacement would look alike
 * from the bytes alone.
 */
#include "static/icon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace tray::static_ {
namespace {

// A file that cannot be opened gives an empty string, which fails the comparisons below just as
// wrong content does.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "Vorla.Tiko_icon_" and MD5("picture") in hex.
constexpr std::string_view kName = "Vorla.Tiko_icon_5456fc54c74a297ce994998c2873b370";

TEST(IconFile, IsNamedByTheDigestAndWrittenOnceInADirectoryOfTheUsersOwn) {
  testing_support::TempDir tmp;
  const std::string dir = tmp.Join("run");
  auto p = iconBytesToFilePathIn(dir, "picture");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, dir + "/" + std::string(kName));
  EXPECT_EQ(readFile(*p), "picture");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  // Holds under a umask that leaves these bits alone, such as 022.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const ino_t inode = st.st_ino;

  // The file of an earlier run is reused as it is.
  auto again = iconBytesToFilePathIn(dir, "picture");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  // A replacement would be renamed into place and bring a new inode, so an equal one shows the
  // file was kept.
  EXPECT_EQ(st.st_ino, inode);

  // Another picture is another file.
  auto other = iconBytesToFilePathIn(dir, "another picture");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *p);
}

TEST(IconFile, AFileThatDoesNotMatchItsDigestOrALinkIsReplacedNotFollowed) {
  testing_support::TempDir tmp;
  const std::string dir = tmp.Join("run");
  auto p = iconBytesToFilePathIn(dir, "picture");
  ASSERT_TRUE(p);
  { std::ofstream(*p, std::ios::trunc) << "changed"; }
  // "changed" and "picture" are both seven bytes long, so the size check passes and the comparison
  // of the content has to find the difference.
  auto mended = iconBytesToFilePathIn(dir, "picture");
  ASSERT_TRUE(mended);
  EXPECT_EQ(readFile(*mended), "picture");

  // A link planted at the name leads nowhere: the file it points at stays untouched.
  tmp.Write("victim", "keep me");
  // symlink fails on a name in use, so the good file goes first.
  ASSERT_EQ(::unlink(p->c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("victim").c_str(), p->c_str()), 0);
  auto relinked = iconBytesToFilePathIn(dir, "picture");
  ASSERT_TRUE(relinked);
  EXPECT_EQ(readFile(tmp.Join("victim")), "keep me");
  struct stat st {};
  // lstat looks at the entry itself; stat would report a regular file even through a link.
  ASSERT_EQ(::lstat(relinked->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(*relinked), "picture");
}

TEST(IconFile, ADirectoryOthersCanUseOrALinkInItsPlaceIsRefused) {
  testing_support::TempDir tmp;
  const std::string open = tmp.Join("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // The umask cuts the mode given to mkdir but not the one given to chmod.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  auto p = iconBytesToFilePathIn(open, "picture");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("open to other users"), std::string::npos) << p.error().Message();

  const std::string real = tmp.Join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), tmp.Join("link").c_str()), 0);
  // The target is 0700 and the user's own, so the link is the one reason left to refuse.
  auto viaLink = iconBytesToFilePathIn(tmp.Join("link"), "picture");
  ASSERT_FALSE(viaLink);
  EXPECT_NE(viaLink.error().Message().find("not a directory"), std::string::npos) << viaLink.error().Message();
}

// The temporary directory stands in for the runtime directory, and SetNotifyIcon has to create the
// subdirectory in it.
TEST(IconFile, NotifyIconPathIsSetByTheStart) {
  testing_support::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.Path().c_str(), 1);
  SetNotifyIcon("picture");
  EXPECT_EQ(NotifyIconPath(), tmp.Path() + "/Vorla.Tiko/" + std::string(kName));
  EXPECT_EQ(readFile(NotifyIconPath()), "picture");
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tray::static_
