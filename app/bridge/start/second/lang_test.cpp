/*
 * Tests the language list inside this process and the language start in copies of the program.
 * startCopy lays out language files and settings beside a copy, runs the disabled test there, and
 * reads the results back into an Outcome for the other tests to compare. The disabled test and
 * startCopy have to agree on the layout of chosen.txt: the current language, the quit text, then
 * one language on offer per line.
 */
#include "app/bridge/start/second/lang.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "core/common/utils/file.hpp"
#include "i18n/i18n.hpp"
#include "testing/copied_program.hpp"
#include "testing/testing.hpp"
#include "util/common/path.hpp"

namespace tray::app::bridge::start::second {
namespace {

// The header line carries the tag and the name, which FullName shows as "Français (fr)".
constexpr const char* kFrench = "# [i18n] <fr> <Français>\n[\"TRAY_MENU.QUIT\"]\nother = \"Quitter\"\n";
constexpr const char* kOwnEnglish = "# [i18n] <en> <My English>\n[\"TRAY_MENU.QUIT\"]\nother = \"Leave\"\n";

std::vector<std::string> names(const std::vector<i18n::Lang>& langs) {
  std::vector<std::string> out;
  for (const auto& l : langs) out.push_back(l.FullName());
  return out;
}

TEST(LanguageList, CarriedFirstThenOutsideFiles) {
  testing_support::TempDir dir;
  dir.Write("lang/fr.lang", kFrench);
  dir.Write("lang/en.lang", kOwnEnglish);
  auto langs = listLanguages(dir.Join("lang"));
  ASSERT_TRUE(langs);
  // The outside English file may not replace the carried one without the marker.
  EXPECT_EQ(names(*langs),
            (std::vector<std::string>{"English (en)", "简体中文 (zh-Hans)", "繁體中文 (zh-Hant)", "Français (fr)"}));
  // Data tells the two kinds apart: a carried entry has its bytes and a path inside the program,
  // an outside one has no Data and its full path on disk.
  EXPECT_TRUE((*langs)[0].Data);
  EXPECT_EQ((*langs)[0].FileName, "lang/en.lang");

  // The marker is an empty file, as only its existence counts. It is looked up on each call, so
  // the same folder now gives another result.
  dir.Write("lang/.unlock", "");
  langs = listLanguages(dir.Join("lang"));
  ASSERT_TRUE(langs);
  EXPECT_EQ(names(*langs),
            (std::vector<std::string>{"My English (en)", "简体中文 (zh-Hans)", "繁體中文 (zh-Hant)", "Français (fr)"}));
  EXPECT_FALSE((*langs)[0].Data);
  EXPECT_EQ((*langs)[0].FileName, dir.Join("lang/en.lang"));

  // No folder at all: the carried languages alone.
  langs = listLanguages(dir.Join("nothing"));
  // A missing folder is no error; it just adds nothing to the three carried languages.
  ASSERT_TRUE(langs);
  EXPECT_EQ(langs->size(), 3u);
}

// In a copy: the start-up's load of the settings and the language start, then what it chose.
TEST(LanguageStart, DISABLED_CopyStartsItsLanguage) {
  VORLA_COPIED_ONLY();
  // The settings come first, because initI18n reads the language from them.
  config::LoadConfig();
  initI18n();
  std::ofstream out(util::common::ExeDir() + "/chosen.txt");
  out << i18n::CurrentLanguage()->FullName() << "\n" << i18n::Localize("?", "TRAY_MENU.QUIT", nullptr, 0) << "\n";
  for (const auto& l : i18n::LoadedLanguages()) out << l.FullName() << "\n";
}

// What one run of the copy left behind: the lines of chosen.txt and the full text of the settings
// file after the start.
struct Outcome {
  std::string current, quit;
  std::vector<std::string> languages;
  std::string settings;
};

// The setting goes into the YAML as it is, so a value that needs quotes must bring them, as "\"not
// a tag\"" does. An empty setting writes no settings file, which makes the run a first start. The
// names in files are paths relative to the copy's folder.
Outcome startCopy(const std::string& setting, const std::vector<std::pair<std::string, std::string>>& files) {
  testing_support::CopiedProgram prog;
  for (const auto& [name, text] : files) {
    std::filesystem::create_directories(std::filesystem::path(prog.Join(name)).parent_path());
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // copy runs.
    std::ofstream(prog.Join(name)) << text;
  }
  if (!setting.empty()) {
    std::filesystem::create_directories(prog.Join(".cm"));
    std::ofstream(prog.Join(".cm/config.yaml")) << "lang: " << setting << "\n";
  }
  const auto r = prog.Run("LanguageStart.DISABLED_CopyStartsItsLanguage");
  // A fatal assertion cannot be used in a function that returns a value. After a failed run the
  // reading goes on, and what is missing stays empty.
  EXPECT_EQ(r.status, 0) << r.output;
  Outcome o;
  std::ifstream in(prog.Join("chosen.txt"));
  std::getline(in, o.current);
  std::getline(in, o.quit);
  for (std::string line; std::getline(in, line);) o.languages.push_back(line);
  o.settings = core::common::utils::ReadFile(prog.Join(".cm/config.yaml")).value_or("");
  return o;
}

TEST(LanguageStart, AnOutsideLanguageBesideTheProgramIsOfferedAndUsed) {
  const auto o = startCopy("fr", {{"lang/fr.lang", kFrench}});
  EXPECT_EQ(o.current, "Français (fr)");
  EXPECT_EQ(o.quit, "Quitter");
  EXPECT_EQ(o.languages,
            (std::vector<std::string>{"English (en)", "简体中文 (zh-Hans)", "繁體中文 (zh-Hant)", "Français (fr)"}));
}

TEST(LanguageStart, TheSettingPicksTheLanguage) {
  struct Case {
    const char* setting;
    const char* current;
    const char* quit;
    const char* savedLang;  // what the settings file holds afterwards
  };
  // "ZH-hans" shows that tags match regardless of case while the settings keep the user's
  // spelling. Only a value that is no tag gets rewritten; "de" is one, so it stays although
  // English is used.
  const Case cases[] = {
      {"ZH-hans", "简体中文 (zh-Hans)", "退出", "lang: ZH-hans\n"},
      {"zh-Hant", "繁體中文 (zh-Hant)", "結束", "lang: zh-Hant\n"},
      {"\"not a tag\"", "English (en)", "Quit", "lang: en\n"},  // rewritten to English
      {"de", "English (en)", "Quit", "lang: de\n"},             // a tag without a file
      {"", "English (en)", "Quit", "lang: en\n"},               // a new settings file
  };
  for (const auto& c : cases) {
    // Names the setting in a failure, since all the cases share the same checks.
    SCOPED_TRACE(c.setting);
    const auto o = startCopy(c.setting, {});
    EXPECT_EQ(o.current, c.current);
    EXPECT_EQ(o.quit, c.quit);
    // Looks for the line anywhere, so other settings in the file do not matter. The line end in
    // savedLang keeps "lang: en" from matching a longer tag.
    EXPECT_NE(o.settings.find(c.savedLang), std::string::npos) << o.settings;
  }
}

// Both runs have the same setting and the same outside file, so the marker alone makes the
// difference.
TEST(LanguageStart, TheUnlockMarkerDecidesWhetherAnOutsideFileReplacesACarriedOne) {
  auto o = startCopy("en", {{"lang/en.lang", kOwnEnglish}});
  EXPECT_EQ(o.current, "English (en)");
  EXPECT_EQ(o.quit, "Quit");
  o = startCopy("en", {{"lang/en.lang", kOwnEnglish}, {"lang/.unlock", ""}});
  EXPECT_EQ(o.current, "My English (en)");
  EXPECT_EQ(o.quit, "Leave");
  // Fatal, because the next check reads the first element.
  ASSERT_FALSE(o.languages.empty());
  // The replacement stands where the carried English stood, not at the end among the outside
  // languages.
  EXPECT_EQ(o.languages[0], "My English (en)");
}

}  // namespace
}  // namespace tray::app::bridge::start::second
