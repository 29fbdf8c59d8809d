/*
 * Covers both forms of the autostart task: the bytes of the scheduler definition, and the life of
 * the desktop entry on disk. The tests that call DoCommand create an XdgHome first, so that the
 * entry path resolves inside the test's own configuration folder. The definition and the entry
 * text are checked without such a folder, because they are built in memory.
 */
#include "cmd/task/schtask.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/common/utils/file.hpp"
#include "testing/xdg_home.hpp"
#include "util/common/path.hpp"

namespace tray::cmd::task {
namespace {

namespace fs = std::filesystem;

// ASCII text as UTF-16 little-endian, each byte followed by a zero byte.
std::vector<uint8_t> widen(std::string_view ascii) {
  // Starts with the byte-order mark, so the result compares with a whole document. The zero high
  // byte is right for ASCII only.
  std::vector<uint8_t> out{0xff, 0xfe};
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// Compares the complete output, which pins element order, indentation and the missing final
// newline. The inputs hold markup characters and quotes to show the escaping, and backslashes to
// show that these stay as they are.
TEST(Task, TheDefinitionIsTheDocumentInUtf16WithItsByteOrderMark) {
  auto got = buildSchtaskDocument({"Runs <Vorla.Tiko> & more", "2024-03-05T17:04:09",
                                   "C:\\Program Files\\Vorla \"T\"\\v.exe", "C:\\Program Files"});
  ASSERT_TRUE(got) << got.error().Message();
  const std::string want = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Runs &lt;Vorla.Tiko&gt; &amp; more</Description>
    <Author>Vorla.Tiko</Author>
    <Date>2024-03-05T17:04:09</Date>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <Delay>PT5S</Delay>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <GroupId>S-1-5-32-544</GroupId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>false</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>true</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>true</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>true</WakeToRun>
    <ExecutionTimeLimit>PT72H</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>C:\Program Files\Vorla &#34;T&#34;\v.exe</Command>
      <WorkingDirectory>C:\Program Files</WorkingDirectory>
    </Exec>
  </Actions>
</Task>)";
  EXPECT_EQ(*got, widen(want));
}

TEST(Task, TextOutsideAsciiIsEncodedAndBrokenTextRefused) {
  // "任务" and an emoji beyond the basic plane (a surrogate pair).
  auto got = buildSchtaskDocument({"\xe4\xbb\xbb\xe5\x8a\xa1 \xf0\x9f\x9a\x80", "d", "c", "w"});
  ASSERT_TRUE(got);
  // Low byte first: U+4EFB, U+52A1, a space, then U+1F680 as the pair d83d de80.
  const std::vector<uint8_t> units{0xfb, 0x4e, 0xa1, 0x52, 0x20, 0x00, 0x3d, 0xd8, 0x80, 0xde};
  EXPECT_NE(std::search(got->begin(), got->end(), units.begin(), units.end()), got->end());
  // 0xff fits no first-byte pattern. In the next line ed a0 80 is well formed in its bits but
  // decodes to 0xd800, so it is the range check that refuses it.
  EXPECT_FALSE(buildSchtaskDocument({"\xff", "d", "c", "w"}));
  EXPECT_FALSE(buildSchtaskDocument({"\xed\xa0\x80", "d", "c", "w"}));  // an encoded surrogate

  // Only the mark is compared, since the rest varies with the time and the program's path.
  auto file = buildSchtaskFile();
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)[0], 0xff);
  EXPECT_EQ((*file)[1], 0xfe);
}

TEST(Task, OnWritesTheAutostartEntryAndOffRemovesIt) {
  testing_support::XdgHome home;
  const std::string entry = home.Config("autostart/vorla-tiko.desktop");
  // Shows that the path follows the test folder; the steps below write and delete there.
  EXPECT_EQ(AutostartEntryPath(), entry);

  auto st = DoCommand("on");
  ASSERT_TRUE(st) << st.error().Message();
  auto text = core::common::utils::ReadFile(entry);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, AutostartEntryText(util::common::ExePath(), util::common::ExeDir(), TaskDescription()).value());
  EXPECT_NE(text->find("X-GNOME-Autostart-Delay=5\n"), std::string::npos);
  // Writing over an existing entry must succeed as well.
  ASSERT_TRUE(DoCommand("on"));

  ASSERT_TRUE(DoCommand("off"));
  EXPECT_FALSE(fs::exists(entry));
  // The entry is already gone, and "off" still has to report success.
  st = DoCommand("off");
  EXPECT_TRUE(st) << st.error().Message();

  EXPECT_FALSE(DoCommand(""));
  EXPECT_FALSE(DoCommand("yes"));
  // A refused value must not leave an entry behind.
  EXPECT_FALSE(fs::exists(entry));
}

TEST(Task, AnEntryThatCannotBeWrittenIsAFailure) {
  testing_support::XdgHome home;
  // A file where the autostart folder belongs.
  std::ofstream(home.Config("autostart")) << "x";
  // The entry's folder cannot be created while a regular file holds its name, so the error has to
  // reach the caller.
  EXPECT_FALSE(DoCommand("on"));
}

TEST(Task, TheEntryQuotesTheProgramAndEscapesItsTexts) {
  auto text = AutostartEntryText("/opt/my vorla/v\"t", "/opt/my vorla", "line one\nline \\ two");
  ASSERT_TRUE(text);
  // The quote in the path ends up behind two backslashes in the file: quoting the argument adds
  // one, and escaping the value doubles it. Spaces need no escape inside the quotes.
  EXPECT_NE(text->find("Exec=\"/opt/my vorla/v\\\\\"t\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("Path=/opt/my vorla\n"), std::string::npos) << *text;
  // The line break becomes a backslash and an n, which keeps the comment on one line of the entry;
  // the backslash is doubled.
  EXPECT_NE(text->find("Comment=line one\\nline \\\\ two\n"), std::string::npos) << *text;
}

}  // namespace
}  // namespace tray::cmd::task
