/*
 * Runs the registration against the real xdg-mime and gio with the XDG folders of a test home. One
 * test compares the desktop's answer and the files after registering and removing; another
 * launches a written entry and looks at the words the program received; the last checks a path
 * that must be refused.
 */
#include "util/protocol/protocol.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/utils/file.hpp"
#include "testing/xdg_home.hpp"
#include "util/common/path.hpp"
#include "util/exec/exec.hpp"

namespace tray::util::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const std::string& path) { return core::common::utils::ReadFile(path).value_or(""); }

// A failed query comes back as text, so the comparison fails and shows the reason.
std::string queryDefault() {
  auto out = exec::Output({"xdg-mime", "query", "default", kMimeType});
  if (!out) return "error: " + out.error().Message();
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return *out;
}

TEST(Protocol, RegisteringMakesTheEntryTheDefaultAndRemovingUndoesIt) {
  ASSERT_TRUE(testing_support::RequireProgram("xdg-mime", "xdg-utils"));
  testing_support::XdgHome home;
  // Another application's default stays as it is.
  fs::create_directories(home.Config());
  {
    std::ofstream f(home.Config("mimeapps.list"));
    f << "[Default Applications]\ntext/html=browser.desktop\n";
  }

  // The second round registers over an existing entry and default, which must give the same
  // result.
  for (int round = 0; round < 2; ++round) {
    auto st = RegisterCommandProtocol(true);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(queryDefault(), kEntryName);
    EXPECT_EQ(read(EntryPath()), EntryText(common::ExePath()).value());
  }
  EXPECT_EQ(EntryPath(), home.Data("applications/vorla-tiko-protocol.desktop"));

  // The second round removes what is already gone and must still succeed.
  for (int round = 0; round < 2; ++round) {
    auto st = RegisterCommandProtocol(false);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(queryDefault(), "");
    EXPECT_FALSE(fs::exists(EntryPath()));
  }
  std::string list = read(home.Config("mimeapps.list"));
  EXPECT_NE(list.find("text/html=browser.desktop"), std::string::npos) << list;
  EXPECT_EQ(list.find("vorla"), std::string::npos) << list;
}

// The desktop starts the entry with the link as one word, whatever the link or the program's
// path holds.
TEST(Protocol, TheDesktopHandsTheLinkOverAsOneWord) {
  ASSERT_TRUE(testing_support::RequireProgram("gio", "libglib2.0-bin"));
  testing_support::XdgHome home;
  // A blank, a dollar sign, a backtick, a quote and a backslash: characters that need quoting or
  // escaping in an Exec line.
  const std::string dir = home.Home("we ird $`\"q\\b");
  fs::create_directories(dir);
  const std::string script = dir + "/prog";
  const std::string record = home.Home("args.txt");
  {
    std::ofstream f(script);
    // The script prints each argument in brackets on a line of its own, so a split link would show
    // as extra lines. The move at the end makes the record appear only once it is complete, which
    // the wait below relies on.
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << record << ".tmp && mv " << record
      << ".tmp " << record << "\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto text = EntryText(script);
  ASSERT_TRUE(text) << text.error().Message();
  const std::string entry = home.Home("t.desktop");
  std::ofstream(entry) << *text;

  // A shell would split this link at the blanks or run parts of it; it must arrive unchanged.
  const std::string link = "vorla://install-config?url=http%3A%2F%2Fa.test&name=x' \"y; touch z\" $(id) `id`";
  auto st = exec::Run({"gio", "launch", entry, link});
  ASSERT_TRUE(st) << st.error().Message();
  // The launch may return before the script has finished, so this waits up to 500 times 20 ms,
  // about 10 seconds.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read(record), "[call]\n[--protocol=" + link + "]\n");
}

// A newline would end the Exec line and begin another key, so EntryText must return an error.
TEST(Protocol, AProgramPathWithAControlCharacterCannotBeWritten) { EXPECT_FALSE(EntryText("/opt/a\nExec=/bin/evil")); }

}  // namespace
}  // namespace tray::util::protocol
