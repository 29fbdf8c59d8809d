/*
 * Drives the model, the window and the add and edit dialogs through their real buttons and
 * actions, with profile files in a test directory, a local HTTP server and a prompter that records
 * each box. Tests queue the answers to questions beforehand, click, and wait with WaitFor for work
 * that runs aside. They then compare three things: the recorded boxes, the calls to apply a
 * profile and the files on disk. Most tests write their files before building the window, because
 * its constructor reads the directory.
 */
#include "controller/window/config_window.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "controller/window/dialogs.hpp"
#include "core/common/utils/file.hpp"
#include "testing/http_server.hpp"
#include "testing/window_fixture.hpp"

namespace tray::controller::window {
namespace {

using fixture::kProfileBody;
using fixture::Text;
using fixture::WaitFor;

// The header line as literal text, so that the listing is tested against the file format itself.
std::string header(const std::string& url) { return "# Vorla.Tiko : " + url + "\n"; }

// An absent file reads as "<missing>", so a comparison fails with a telling text where
// dereferencing an empty result would be invalid.
std::string slurp(const std::string& path) {
  auto r = core::common::utils::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// Adds nothing to the shared fixture; it gives this group of tests a suite name of its own, as do
// the two like it below.
class ConfigModelTest : public fixture::WindowTest {};

// The listing: only ".yaml" (exactly) files, in name order, named without the extension, the
// header's URL, the mark on the profile in use; an empty file is skipped with a notice and does
// not hide the files after it.
TEST_F(ConfigModelTest, ListsYamlFilesInOrderSkippingEmptyOnesWithANotice) {
  ConfigInfoModel model(env);
  model.ResetRows();
  EXPECT_EQ(model.RowCount(), 0);

  // Written out of order on purpose: the rows must come back as a, b, z. The empty "bb.yaml" sorts
  // between b and z, so the row for z proves that the listing goes on after a skipped file.
  dir.Write("b.yaml", header("https://sub.test/b") + kProfileBody);
  dir.Write("a.yaml", kProfileBody);
  dir.Write("c.yml", kProfileBody);
  dir.Write("D.YAML", kProfileBody);
  dir.Write("bb.yaml", "");
  dir.Write("z.yaml", header("ftp://not-http/z") + kProfileBody);
  model.ResetRows();
  ASSERT_EQ(model.RowCount(), 3);
  EXPECT_EQ(model.Value(0, 1), "a");
  EXPECT_EQ(model.Value(1, 1), "b");
  EXPECT_EQ(model.Value(2, 1), "z");
  EXPECT_EQ(model.Value(0, 4), "");
  EXPECT_EQ(model.Value(1, 4), "https://sub.test/b");
  // A header whose address is not HTTP leaves the profile listed but without a URL.
  EXPECT_EQ(model.Value(2, 4), "");
  // One notice, for the empty file; the two files with another extension are passed over silently.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("bb.yaml"), std::string::npos);
  EXPECT_NE(model.Value(0, 2), "0");
  EXPECT_TRUE(std::regex_match(model.Value(0, 3), std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d)"))) << model.Value(0, 3);
  // No current profile has been set on this model, so no row may carry the mark.
  for (int r = 0; r < 3; ++r) EXPECT_EQ(model.Value(r, 0), "");

  model.SetCurrentProfile("b");
  // Setting the name does not touch existing rows; the rebuild is what moves the mark to b.
  model.ResetRows();
  EXPECT_FALSE(model.Checked(0));
  EXPECT_TRUE(model.Checked(1));
  EXPECT_EQ(model.Value(1, 0), "√");
}

TEST_F(ConfigModelTest, UpdateAllReportsTheCountsAndPassesOverProfilesWithoutURL) {
  testing_support::HttpServer server;
  server.Route("/one", 200, kProfileBody);
  server.Route("/two", 200, kProfileBody);
  struct Case {
    const char* name;
    bool withFailure;
    std::string want;
  };
  // In the second case one and two succeed and gone fails, which gives "[2]" and "[1]". The
  // profile plain has no URL and counts in neither number.
  const Case cases[] = {
      {"all updated", false, Text("NOTIFY.MESSAGE.CRON.FINISH.ALL")},
      {"one failed", true,
       "[2] " + Text("NOTIFY.MESSAGE.CRON.NUM.SUCCESS") + "\n[1] " + Text("NOTIFY.MESSAGE.CRON.NUM.FAIL")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so that no file of the case before adds a row.
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directories(dir.Path());
    prompter->boxes.clear();
    dir.Write("one.yaml", header(server.Url("/one")) + "old: 1\n");
    dir.Write("two.yaml", header(server.Url("/two")) + "old: 2\n");
    dir.Write("plain.yaml", "local: 1\n");
    // The server has no route for this address, so the download fails.
    if (c.withFailure) dir.Write("gone.yaml", header(server.Url("/gone")) + "old: 3\n");

    ConfigWindow w(env);
    w.show();
    // While the box is open the URL column shows each outcome.
    std::vector<std::string> shown;
    // Runs while the box is up, after the outcomes were written and before the rows are rebuilt
    // from disk. That is the one moment when the outcomes can be read from the table.
    prompter->onShow = [&] {
      for (int r = 0; r < w.Model()->RowCount(); ++r)
        shown.push_back(w.Model()->Value(r, 1) + "=" + w.Model()->Value(r, 4));
    };
    w.UpdateAllButton()->click();
    // The downloads run aside: the window answers while its buttons wait.
    EXPECT_FALSE(w.UpdateAllButton()->isEnabled());
    // Checked right after click() returns: downloads carried out inside the click would already
    // have ended the busy state.
    EXPECT_TRUE(w.Busy());
    EXPECT_EQ(w.UpdateAllButton()->text().toStdString(), Text("MENU_CONFIG.WINDOW.UPDATING"));
    // Busy ends in the last step, after the box and the rebuild, so everything below sees the
    // final state.
    ASSERT_TRUE(WaitFor([&] { return !w.Busy(); }));
    ASSERT_EQ(prompter->boxes.size(), 1u);
    EXPECT_EQ(prompter->boxes[0].text, c.want);
    EXPECT_EQ(prompter->boxes[0].caption, Text("MESSAGEBOX.TITLE.TIPS"));
    EXPECT_TRUE(w.UpdateAllButton()->isEnabled());
    EXPECT_EQ(w.UpdateAllButton()->text().toStdString(), Text("MENU_CONFIG.WINDOW.UPDATE_FINISHED"));
    // The old body is gone and the header line is kept in front of the new one, while the profile
    // without a URL stays exactly as written.
    EXPECT_EQ(slurp(dir.Join("one.yaml")), profile::HeaderLine(server.Url("/one")) + kProfileBody);
    EXPECT_EQ(slurp(dir.Join("plain.yaml")), "local: 1\n");
    const std::string ok = Text("MENU_CONFIG.CRON.UPDATE.SUCCESSFUL");
    std::vector<std::string> want;
    // The expected texts follow the name order of the rows: gone, one, plain, two. The entry for
    // plain ends at the equals sign because its URL cell is untouched.
    if (c.withFailure) want.push_back("gone=" + Text("MENU_CONFIG.CRON.UPDATE.FAILED"));
    want.insert(want.end(), {"one=" + ok, "plain=", "two=" + ok});
    EXPECT_EQ(shown, want);
    // The callback refers to w and shown, which end with this pass of the loop.
    prompter->onShow = nullptr;
  }
}

class ConfigWindowTest : public fixture::WindowTest {};

// Which row actions show for no row, the row in use and another row.
TEST_F(ConfigWindowTest, RowActionsFollowTheSelection) {
  // Set before the window is built, because the constructor reads the current profile for the
  // label.
  current = "b";
  dir.Write("a.yaml", kProfileBody);
  dir.Write("b.yaml", kProfileBody);
  ConfigWindow w(env);
  w.show();
  EXPECT_EQ(w.ProfileLabel()->text().toStdString(), Text("MENU_CONFIG.WINDOW.CURRENT_CONFIG") + " : b.yaml");
  // The window's refresh timer marks the profile in use.
  ASSERT_TRUE(WaitFor([&] { return w.Model()->Checked(1); }));
  EXPECT_FALSE(w.Model()->Checked(0));
  struct Case {
    int row;
    bool enable, others;
  };
  // Row 1 is the profile in use, so it offers everything but enable; row 0 offers all. The closing
  // -1 checks that the actions disappear again after a selection, and leaves no row selected for
  // the triggers below.
  for (const Case c : {Case{-1, false, false}, Case{1, false, true}, Case{0, true, true}, Case{-1, false, false}}) {
    SCOPED_TRACE(c.row);
    w.SelectRow(c.row);
    EXPECT_EQ(w.EnableAction()->isVisible(), c.enable);
    EXPECT_EQ(w.UpdateAction()->isVisible(), c.others);
    EXPECT_EQ(w.EditAction()->isVisible(), c.others);
    EXPECT_EQ(w.DeleteAction()->isVisible(), c.others);
    EXPECT_TRUE(w.AddAction()->isVisible());
  }
  // With nothing selected the actions do nothing, shortcut or not.
  w.EnableAction()->trigger();
  w.DeleteAction()->trigger();
  EXPECT_TRUE(prompter->boxes.empty());
  EXPECT_TRUE(Applied().empty());

  w.ConvertButton()->click();
  w.OpenDirButton()->click();
  // One entry per button in the order of the clicks: the conversion page, then the profile
  // directory.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://convert.test/", dir.Path()}));
}

// Enabling the profile the window opened with refreshes it; any other is applied in full, also
// after the window switched to it; a failure leaves the label.
TEST_F(ConfigWindowTest, EnableRefreshesTheOpeningProfileAndAppliesOthersInFull) {
  current = "a";
  dir.Write("a.yaml", kProfileBody);
  dir.Write("b.yaml", kProfileBody);
  ConfigWindow w(env);
  w.show();
  // Selects the row anew each time, since the rebuild after the previous run dropped the
  // selection, and returns once the window is idle again.
  auto enable = [&](int row) {
    w.SelectRow(row);
    w.EnableAction()->trigger();
    EXPECT_TRUE(w.Busy());
    EXPECT_FALSE(w.EnableAction()->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !w.Busy(); }));
  };
  // The second call for row 1 matters: b is in use by then, yet it must still be applied with
  // false, because the window compares with the profile it opened with.
  enable(1);
  enable(1);
  enable(0);
  EXPECT_EQ(Applied(), (std::vector<std::pair<std::string, bool>>{{"b", false}, {"b", false}, {"a", true}}));
  EXPECT_EQ(prompter->Texts().back(), ConfigText("MENU_CONFIG.MESSAGE.ENABLE_CONFIG.SUCCESS", "a"));
  ASSERT_TRUE(WaitFor([&] { return w.Model()->Checked(0); }));

  applyOk = false;
  enable(1);
  EXPECT_EQ(prompter->boxes.back().style, BoxStyle::Error);
  EXPECT_EQ(prompter->Texts().back(), ConfigText("MENU_CONFIG.MESSAGE.ENABLE_CONFIG.FAILURE", "b"));
  // The label still names a from the last successful call; the failed attempt for b must not
  // change it.
  EXPECT_EQ(w.ProfileLabel()->text().toStdString(), Text("MENU_CONFIG.WINDOW.CURRENT_CONFIG") + " : a.yaml");
}

TEST_F(ConfigWindowTest, UpdateAndDeleteTheSelectedRow) {
  testing_support::HttpServer server;
  server.Route("/a", 200, kProfileBody);
  // Makes a the profile the window opens with, which is the condition for applying it after a
  // download.
  current = "a";
  dir.Write("a.yaml", header(server.Url("/a")) + "old: 1\n");
  dir.Write("b.yaml", "local: 1\n");
  dir.Write("c.yaml", header(server.Url("/missing")) + "old: 2\n");
  ConfigWindow w(env);
  w.show();

  // The profile in use, updated: downloaded, then refreshed.
  w.SelectRow(0);
  w.UpdateAction()->trigger();
  ASSERT_TRUE(WaitFor([&] { return !w.Busy(); }));
  EXPECT_EQ(prompter->Texts().back(), ConfigText("MENU_CONFIG.MESSAGE.UPDATE_CONFIG.SUCCESS", "a"));
  EXPECT_EQ(slurp(dir.Join("a.yaml")), profile::HeaderLine(server.Url("/a")) + kProfileBody);
  EXPECT_EQ(Applied(), (std::vector<std::pair<std::string, bool>>{{"a", true}}));
  // Without a URL nothing is asked; a failed download says so and applies nothing.
  w.SelectRow(1);
  w.UpdateAction()->trigger();
  // Still the one box of the update of a. A row without a URL shows no box and starts no work, so
  // there is nothing to wait for.
  EXPECT_EQ(prompter->boxes.size(), 1u);
  w.SelectRow(2);
  w.UpdateAction()->trigger();
  ASSERT_TRUE(WaitFor([&] { return !w.Busy(); }));
  EXPECT_EQ(prompter->Texts().back(), ConfigText("MENU_CONFIG.MESSAGE.UPDATE_CONFIG.FAILURE", "c"));
  // The single entry is that of a; the failed download of c added none.
  EXPECT_EQ(Applied().size(), 1u);

  // Delete asks first: No keeps the file, Yes removes it, the profile in use included.
  w.SelectRow(0);
  prompter->answers = {Answer::No};
  w.DeleteAction()->trigger();
  EXPECT_TRUE(std::filesystem::exists(dir.Join("a.yaml")));
  EXPECT_EQ(prompter->Texts().back(), ConfigText("MENU_CONFIG.MESSAGE.DELETE_CONFIG.CONFIRM_MESSAGE", "a"));
  // Selected again because answering No also rebuilds the rows, and a rebuild drops the selection.
  w.SelectRow(0);
  prompter->answers = {Answer::Yes};
  w.DeleteAction()->trigger();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("a.yaml")));
  EXPECT_EQ(prompter->Texts().back(), ConfigText("MENU_CONFIG.MESSAGE.DELETE_CONFIG.SUCCESS", "a"));
  // b and c are left; the rows were read again after the removal.
  EXPECT_EQ(w.Model()->RowCount(), 2);
}

// The add action hides the window, runs the dialog and lists the new profile afterwards.
TEST_F(ConfigWindowTest, AddActionListsTheNewProfile) {
  testing_support::HttpServer server;
  server.Route("/new", 200, kProfileBody);
  ConfigWindow w(env);
  w.show();
  // Queued before the action is triggered, because trigger() does not return until the dialog
  // closes. The function therefore runs inside the event loop of the dialog and fills it in from
  // there.
  QTimer::singleShot(0, [&] {
    AddConfigDialog* d = nullptr;
    // The dialog is created as a child of the window, so it can be found through it once it is up.
    ASSERT_TRUE(WaitFor([&] { return (d = w.findChild<AddConfigDialog*>()) && d->isVisible(); }));
    EXPECT_FALSE(w.isVisible());
    d->NameEdit()->setText("fresh");
    d->UrlEdit()->setText(QString::fromStdString(server.Url("/new")));
    d->AddButton()->click();
  });
  w.AddAction()->trigger();
  // Needs no wait: the rows are re-read before trigger() returns.
  ASSERT_EQ(w.Model()->RowCount(), 1);
  EXPECT_EQ(w.Model()->Value(0, 1), "fresh");
  // The window comes back from a timer 100 ms later, so its visibility has to be waited for.
  EXPECT_TRUE(WaitFor([&] { return w.isVisible(); }));
}

class DialogTest : public fixture::WindowTest {};

// Each case gives a name, a link and the exact boxes in order, then checks that the dialog stays
// open and no file appears.
TEST_F(DialogTest, AddChecksTheLinkAndTheReply) {
  testing_support::HttpServer server;
  server.Route("/busy", 503, "later");
  server.Route("/err", 500, "");
  server.Route("/teapot", 418, "");
  server.Route("/plain", 200, "just: text\n");
  const std::string fail = Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.FAIL");
  struct Case {
    std::string name, url;
    std::vector<std::string> boxes;
  };
  // The first three are refused with a single box. For "../p" and the empty name the link leads to
  // the 503 route, so a second box would show that the name had not stopped the request. Replies
  // 503 and 500 share one text, the unrouted address and 418 have their own, and each of these is
  // followed by the general failure. A 200 reply that is not a profile gets one box.
  const Case cases[] = {
      {"p", "http://a", {Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.FAIL")}},
      {"../p", server.Url("/busy"), {Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.FAIL")}},
      {"", server.Url("/busy"), {Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.FAIL")}},
      {"p", server.Url("/busy"), {Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.TIMEOUT"), fail}},
      {"p", server.Url("/err"), {Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.TIMEOUT"), fail}},
      {"p", server.Url("/nothing"), {Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.CODE_FAIL"), fail}},
      {"p", server.Url("/teapot"), {Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.DOWNLOAD_FAIL"), fail}},
      // Passes the pattern, which anchors only its start, and fails as a request.
      {"p", server.Url("/busy") + " x", {Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.DOWNLOAD_FAIL"), fail}},
      {"p", "ftp://files.test/p", {Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.DOWNLOAD_FAIL"), fail}},
      {"p", server.Url("/plain"), {Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.NOT_VORLA")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    prompter->boxes.clear();
    AddConfigDialog d(env);
    d.show();
    d.NameEdit()->setText(QString::fromStdString(c.name));
    d.UrlEdit()->setText(QString::fromStdString(c.url));
    d.AddButton()->click();
    // Being idle is not enough by itself, since a dialog is idle before any work begins; the
    // number of boxes shows that the outcome is in.
    ASSERT_TRUE(WaitFor([&] { return !d.Busy() && prompter->boxes.size() >= c.boxes.size(); }));
    EXPECT_EQ(prompter->Texts(), c.boxes);
    for (const auto& b : prompter->boxes) {
      EXPECT_EQ(b.caption, kDialogCaption);
      EXPECT_EQ(b.style, BoxStyle::Error);
    }
    EXPECT_TRUE(d.isVisible());
    // Checked after every case, so a file left by a refused profile is reported with the link that
    // caused it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

TEST_F(DialogTest, AddWritesTheHeaderLineAndTheBodyAndAsksBeforeReplacing) {
  testing_support::HttpServer server;
  server.Route("/sub", 200, kProfileBody);
  const std::string url = server.Url("/sub");
  // Spelled out in full, which pins the exact bytes: header line, line break, then the body as
  // served.
  const std::string want = "# Vorla.Tiko : " + url + "\n" + kProfileBody;
  // Runs one complete dialog and returns its result. The button must be disabled as soon as the
  // click returns, so that a second click cannot start another download.
  auto add = [&](const char* name) {
    prompter->boxes.clear();
    AddConfigDialog d(env);
    d.show();
    d.NameEdit()->setText(name);
    d.UrlEdit()->setText(QString::fromStdString(url));
    d.AddButton()->click();
    EXPECT_FALSE(d.AddButton()->isEnabled());
    EXPECT_TRUE(WaitFor([&] { return !d.Busy(); }));
    return d.result();
  };
  EXPECT_EQ(add("work"), QDialog::Accepted);
  EXPECT_EQ(slurp(dir.Join("work.yaml")), want);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("work.yaml").c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single box means that no replacement question is asked when the name is free.
  EXPECT_EQ(prompter->Texts(), std::vector<std::string>{Text("MENU_CONFIG.WINDOW.ADD_CONFIG.MESSAGEBOX.URL.SUCCESS")});
  EXPECT_EQ(prompter->boxes[0].style, BoxStyle::Info);

  // Local content under the same name forces the question. No must leave these bytes alone and
  // show nothing further; Yes must replace them with the same result as a first add.
  dir.Write("work.yaml", "mine: 1\n");
  prompter->answers = {Answer::No};
  EXPECT_NE(add("work"), QDialog::Accepted);
  EXPECT_EQ(prompter->Texts(),
            std::vector<std::string>{ConfigText("MENU_CONFIG.MESSAGE.REPLACE_CONFIG.CONFIRM_MESSAGE", "work")});
  EXPECT_EQ(slurp(dir.Join("work.yaml")), "mine: 1\n");
  prompter->answers = {Answer::Yes};
  EXPECT_EQ(add("work"), QDialog::Accepted);
  EXPECT_EQ(slurp(dir.Join("work.yaml")), want);
}

TEST_F(DialogTest, EditRewritesTheHeaderAndRenames) {
  struct Case {
    const char* name;
    std::string content, oldUrl, newName, newUrl, want;
  };
  const Case cases[] = {
      {"no header: one is put in front", "a: 1\n", "", "x", "https://n.test/1",
       "# Vorla.Tiko : https://n.test/1\na: 1\n"},
      {"the recorded URL is replaced", "# Vorla.Tiko : https://o.test/1\na: 1\n", "https://o.test/1", "x",
       "https://n.test/2", "# Vorla.Tiko : https://n.test/2\na: 1\n"},
      {"another URL in the header stays", "# Vorla.Tiko : https://other.test/\na: 1\n", "https://o.test/1", "y",
       "https://n.test/3", "# Vorla.Tiko : https://other.test/\na: 1\n"},
      {"a longer URL is another URL", "# Vorla.Tiko : https://o.test/1x\na: 1\n", "https://o.test/1", "old",
       "https://n.test/4", "# Vorla.Tiko : https://o.test/1x\na: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directories(dir.Path());
    dir.Write("old.yaml", c.content);
    prompter->boxes.clear();
    prompter->answers = {Answer::Yes};
    EditConfigDialog d(env, "old", c.oldUrl);
    d.show();
    d.NameEdit()->setText(c.newName.c_str());
    d.UrlEdit()->setText(QString::fromStdString(c.newUrl));
    d.SubmitButton()->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(slurp(dir.Join(c.newName + ".yaml")), c.want);
    // In the last case the name does not change, so old.yaml is the result and has to exist.
    if (c.newName != "old") {
      EXPECT_FALSE(std::filesystem::exists(dir.Join("old.yaml")));
    }
    // The message names the profile by its old name, even after a rename.
    EXPECT_EQ(prompter->Texts().back(), ConfigText("EDIT_CONFIG.MESSAGE.EDIT_CONFIG.SUCCESS", "old"));
  }
}

TEST_F(DialogTest, EditAsksBeforeChangingOrReplacing) {
  dir.Write("old.yaml", "a: 1\n");
  dir.Write("taken.yaml", "b: 2\n");
  // Runs one edit of old with the answers listed in the order the questions come, and tells
  // whether the dialog was accepted.
  auto submit = [&](std::string name, std::string url, std::deque<Answer> answers) {
    prompter->boxes.clear();
    prompter->answers = std::move(answers);
    EditConfigDialog d(env, "old", "");
    d.show();
    d.NameEdit()->setText(QString::fromStdString(name));
    d.UrlEdit()->setText(QString::fromStdString(url));
    d.SubmitButton()->click();
    return d.result() == QDialog::Accepted;
  };
  // The same name with "https:" as the link counts as no change: one notice, no question and no
  // acceptance.
  EXPECT_FALSE(submit("old", "https:", {}));
  EXPECT_EQ(prompter->Texts(), std::vector<std::string>{Text("EDIT_CONFIG.MESSAGE.EDIT_CONFIG.NOTHING")});
  EXPECT_FALSE(submit("new", "https://n.test/", {Answer::No}));
  // The change is confirmed first, and the bad name then ends in the failure box.
  EXPECT_FALSE(submit("../new", "https://n.test/", {Answer::Yes}));
  EXPECT_EQ(prompter->Texts().back(), ConfigText("EDIT_CONFIG.MESSAGE.EDIT_CONFIG.FAILURE", "old"));
  // A name already taken brings a second question after the first. No to that one must leave both
  // files as they were, which the next two checks confirm.
  EXPECT_FALSE(submit("taken", "https://n.test/", {Answer::Yes, Answer::No}));
  EXPECT_EQ(slurp(dir.Join("old.yaml")), "a: 1\n");
  EXPECT_EQ(slurp(dir.Join("taken.yaml")), "b: 2\n");
  // With both questions answered Yes, taken.yaml receives the content of old.yaml behind a new
  // header line, its own "b: 2" is lost, and old.yaml is gone.
  EXPECT_TRUE(submit("taken", "https://n.test/", {Answer::Yes, Answer::Yes}));
  EXPECT_EQ(slurp(dir.Join("taken.yaml")), "# Vorla.Tiko : https://n.test/\na: 1\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("old.yaml")));
}

}  // namespace
}  // namespace tray::controller::window
