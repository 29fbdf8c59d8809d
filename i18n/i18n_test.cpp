/*
 * Checks the module through its public calls, from reading tags and labels to starting, looking up
 * and switching, and then the template language by itself. The module's state is process-wide, so
 * a test that needs it begins with start, which replaces the loggers, the list and the bundle left
 * by the test before. Two languages held in memory serve the lookups; language files on disk come
 * from a temporary directory.
 */
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace tray::i18n {
namespace {

using core::common::value::Value;

// ONLY.EN is missing from kHans, and APPLES has a "one" form here alone; the fallback and plural
// tests rely on both.
constexpr std::string_view kEn =
    "# [i18n] <en> <English>\n"
    "[\"TRAY_MENU.QUIT\"]\nother = \"Quit\"\n"
    "[\"GREETING\"]\nother = \"Hello {{.Name}}\"\n"
    "[\"ONLY.EN\"]\nother = \"English only\"\n"
    "[\"APPLES\"]\none = \"{{.N}} apple\"\nother = \"{{.N}} apples\"\n"
    "[\"PERCENT\"]\nother = \"100% sure\"\n";
// The label line ends in a carriage return and line feed, so ReadLangFromBytes has to cut at the
// first of them.
constexpr std::string_view kHans =
    "# [i18n] <zh-Hans> <简体中文>\r\n"
    "[\"TRAY_MENU.QUIT\"]\nother = \"退出\"\n"
    "[\"APPLES\"]\nother = \"{{.N}} 个苹果\"\n";

Lang carried(std::string_view bytes, const char* name) {
  auto lang = ReadLangFromBytes(bytes, name);
  EXPECT_TRUE(lang) << name;
  // Without Data, LoadLanguage would look for the name on disk. The bytes must outlive the
  // language, as the constants above do.
  lang->Data = bytes;
  return *lang;
}

// Starts the module over the two languages above, with the given one requested.
void start(std::optional<Lang> lang, std::vector<std::string>* errors = nullptr,
           std::vector<std::string>* infos = nullptr) {
  // The order fixes the indexes: LoadedLanguages()[1] is Chinese in the tests below.
  const auto list = [](std::span<const Option>) -> core::Result<std::vector<Lang>> {
    return std::vector<Lang>{carried(kEn, "lang/en.lang"), carried(kHans, "lang/zh-Hans.lang")};
  };
  LogFunc onError, onInfo;
  if (errors) onError = [errors](std::string_view s) { errors->emplace_back(s); };
  if (infos) onInfo = [infos](std::string_view s) { infos->emplace_back(s); };
  ASSERT_TRUE(InitI18nWithAllFunc(std::move(lang), onInfo, onError, nullptr, list));
}

// A start takes just the tag from it; name, file and bytes come from the listed language.
Lang requested(const char* tag) { return Lang{.Name = "", .Tag = *Tag::Parse(tag), .FileName = "", .Data = {}}; }

TEST(LanguageTag, CanonicalFormsAndErrors) {
  const std::pair<const char*, const char*> good[] = {
      {"en", "en"}, {"EN", "en"}, {"zh-hans", "zh-Hans"}, {"ZH-HANT", "zh-Hant"}, {"fr-ca", "fr-CA"},
  };
  for (const auto& [in, want] : good) {
    auto t = Tag::Parse(in);
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(t->String(), want);
  }
  for (const char* bad : {"", "en us", "x", "zh_Hans", "en-"}) {
    EXPECT_FALSE(Tag::Parse(bad)) << bad;
  }
  // An entry without q weighs 1 in HTTP, so fr-CH is both the first and the heaviest.
  EXPECT_EQ(Tag::ParseAcceptLanguage("fr-CH, fr;q=0.9, en;q=0.8")->String(), "fr-CH");
  EXPECT_EQ(Tag::ParseAcceptLanguage("de;q=0.5")->String(), "de");
}

TEST(LanguageLabel, IsFoundAnywhereInTheFirstLine) {
  // The two leading spaces do no harm because the label is searched for, not anchored at the
  // start.
  auto l = ReadLangLabel("  # [i18n] <zh-Hant> <繁體中文>\r\n");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->first, "zh-Hant");
  EXPECT_EQ(l->second, "繁體中文");
  EXPECT_FALSE(ReadLangLabel("# i18n <en> <English>"));
  auto lang = ReadLangFromBytes(kHans, "lang/zh-Hans.lang");
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->FullName(), "简体中文 (zh-Hans)");
  EXPECT_EQ(lang->FileName, "lang/zh-Hans.lang");
  EXPECT_EQ((Lang{.Name = "", .Tag = *Tag::Parse("fr"), .FileName = "", .Data = {}}).FullName(), "fr");
}

TEST(LanguageFiles, UnreadableOrUnlabelledFilesAreSkippedWithTheirLine) {
  testing_support::TempDir dir;
  dir.Write("lang/a.lang", "no label here\n[\"X\"]\nother = \"x\"\n");
  dir.Write("lang/b.lang", "# [i18n] <de> <Deutsch>");  // one line, no line feed
  dir.Write("lang/c.lang", "# [i18n] <not a tag> <Name>\n");
  dir.Write("lang/fr.lang", "# [i18n] <fr> <Français>\n[\"TRAY_MENU.QUIT\"]\nother = \"Quitter\"\n");
  std::vector<std::string> errors, infos;
  // Run for its loggers: the files are listed by the direct call below, and its lines land in
  // these vectors.
  start(std::nullopt, &errors, &infos);
  const std::vector<Option> opts = {{OptionType::Pattern, dir.Join("lang/*.lang")}};
  auto langs = PackageListByPatternFunc(opts);
  ASSERT_TRUE(langs);
  ASSERT_EQ(langs->size(), 1u);
  EXPECT_EQ((*langs)[0].FullName(), "Français (fr)");
  EXPECT_EQ((*langs)[0].FileName, dir.Join("lang/fr.lang"));
  EXPECT_FALSE((*langs)[0].Data);
  const std::vector<std::string> wantErrors = {
      "[i18n] ReadLangFromFileName file is invalid: " + dir.Join("lang/a.lang"),
      "[i18n] ReadLangFromFileName error: EOF",
      "[i18n] ReadLangFromFileName file is invalid: " + dir.Join("lang/c.lang"),
  };
  // Glob sorts the paths, so the lines come as a, b, c: no label, no line feed, bad tag.
  EXPECT_EQ(std::vector<std::string>(errors.end() - 3, errors.end()), wantErrors);
  EXPECT_EQ(infos.back(), "[i18n] Found 1 language(s)");
  // Having no Pattern option is a failure, unlike a pattern that matches nothing.
  EXPECT_FALSE(PackageListByPatternFunc({}));
}

TEST(Localisation, StartListsTheLanguagesAndUsesTheRequestedOne) {
  std::vector<std::string> errors;
  start(requested("zh-Hans"), &errors);
  ASSERT_EQ(LoadedLanguages().size(), 2u);
  EXPECT_EQ(CurrentLanguage()->Tag.String(), "zh-Hans");
  EXPECT_EQ(Localize("dflt", "TRAY_MENU.QUIT", nullptr, 0), "退出");
  // Missing in Chinese: the default language of the bundle (the requested one) has it not
  // either, so the caller's default is given and the failure logged.
  EXPECT_EQ(Localize("dflt", "ONLY.EN", nullptr, 0), "dflt");
  EXPECT_FALSE(errors.empty());
  EXPECT_TRUE(errors.back().starts_with("[i18n] i18n error: ")) << errors.back();

  // English as the start language: Chinese lookups fall back to it.
  start(requested("en"));
  // The bundle keeps en as its default through the switch, so ONLY.EN is found there while
  // TRAY_MENU.QUIT comes from Chinese.
  ASSERT_TRUE(SwitchLanguage(LoadedLanguages()[1]));
  EXPECT_EQ(Localize("dflt", "ONLY.EN", nullptr, 0), "English only");
  EXPECT_EQ(Localize("dflt", "TRAY_MENU.QUIT", nullptr, 0), "退出");
}

TEST(Localisation, AValidTagWithoutAFileFallsBackToTheDefaultLanguage) {
  // The tag de parses but is not listed, so the start looks for the tag of DefaultLang.
  start(requested("de"));
  ASSERT_TRUE(CurrentLanguage());
  EXPECT_EQ(CurrentLanguage()->Tag.String(), "en");
  EXPECT_EQ(Localize("dflt", "TRAY_MENU.QUIT", nullptr, 0), "Quit");
  start(std::nullopt);
  EXPECT_EQ(CurrentLanguage()->Tag.String(), "en");
}

TEST(Localisation, TemplatesPluralsAndFormats) {
  start(requested("en"));
  TemplateData name{{"Name", Value("Ann")}};
  EXPECT_EQ(Localize("", "GREETING", &name, 0), "Hello Ann");
  EXPECT_EQ(Localize("", "PERCENT", nullptr, 0), "100% sure");
  TemplateData one{{"N", Value(1)}}, three{{"N", Value(3)}};
  // The last argument selects the plural form and N fills the text; the two are passed separately.
  EXPECT_EQ(Localize("", "APPLES", &one, 1), "1 apple");
  EXPECT_EQ(Localize("", "APPLES", &three, 3), "3 apples");
  Data d{.Data = three, .PluralCount = 3};
  EXPECT_EQ(TCData("", "APPLES", &d), "3 apples");
  // A missing field is no failure, so the default "x" is not used.
  EXPECT_EQ(TCData("x", "APPLES", nullptr), "<no value> apples");  // count 0 is "other" in English
  const auto quit = [](std::string format) {
    return GetI18nFormatted(I18nConfig{.Id = "TRAY_MENU.QUIT", .Format = std::move(format), .Data = nullptr});
  };
  EXPECT_EQ(quit(""), "Quit");
  EXPECT_EQ(quit(" (%s)"), " (Quit)");
  EXPECT_EQ(quit("!"), "Quit!");
  // Chinese has one plural form only: "other".
  ASSERT_TRUE(SwitchLanguage(LoadedLanguages()[1]));
  EXPECT_EQ(Localize("", "APPLES", &one, 1), "1 个苹果");
}

TEST(Localisation, SwitchRunsEveryCallbackEachTime) {
  start(requested("en"));
  std::atomic<int> a{0}, b{0};
  AddSwitchCallbackDo({.Callback = [&] { ++a; }, .CallbackId = 0, .notOrigin = false});
  // Both ids are 0, yet neither callback is dropped, as entries are keyed by the counter. Over the
  // two switches a goes 1, 2, 3 and b goes 0, 1, 2.
  AddSwitchCallback({.Callback = [&] { ++b; }, .CallbackId = 0, .notOrigin = false});
  EXPECT_EQ(a, 1);  // run once at once
  EXPECT_EQ(b, 0);
  ASSERT_TRUE(SwitchLanguage(LoadedLanguages()[1]));
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  ASSERT_TRUE(SwitchLanguage(LoadedLanguages()[0]));
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(CurrentLanguage()->Tag.String(), "en");
}

TEST(Localisation, AFileWhoseMessagesDoNotParseFailsItsSwitch) {
  start(requested("en"));
  testing_support::TempDir dir;
  // The label line is well formed, so ReadLangFromFileName succeeds; the unclosed table header
  // then fails in the decoder.
  dir.Write("fr.lang", "# [i18n] <fr> <Français>\n[\"X\"\nother = broken\n");
  auto fr = ReadLangFromFileName(dir.Join("fr.lang"));
  ASSERT_TRUE(fr);
  // LoadLanguage fails on its copy of the bundle before makeCurrent runs, so English stays in use.
  EXPECT_FALSE(SwitchLanguage(*fr));
  EXPECT_EQ(CurrentLanguage()->Tag.String(), "en");
  EXPECT_EQ(Localize("", "TRAY_MENU.QUIT", nullptr, 0), "Quit");
}

TEST(Templates, ActionsAndErrors) {
  const TemplateData data{{"Hours", Value("half")}, {"N", Value(2)}, {"Empty", Value("")}};
  // An empty string counts as false, so the nested case takes both else branches: 2 is not 3, and
  // Empty is "". Closing braces without an opening pair are plain text.
  const std::pair<const char*, const char*> ok[] = {
      {"{{.N}} h", "2 h"},
      {"{{ .N }}", "2"},
      {"{{.Missing}}", "<no value>"},
      {"{{if eq .Hours \"half\"}}half an hour{{else}}an hour{{end}} ago", "half an hour ago"},
      {"{{if eq .N 2}}two{{end}}", "two"},
      {"{{if eq .N 3}}three{{else}}{{if .Empty}}x{{else}}not three{{end}}{{end}}", "not three"},
      {"{{if .Hours}}[{{.Hours}}]{{end}}", "[half]"},
      {"no actions { } }}", "no actions { } }}"},
  };
  for (const auto& [t, want] : ok) {
    auto r = ExecuteTemplate(t, &data);
    ASSERT_TRUE(r) << t << ": " << r.error().Message();
    EXPECT_EQ(*r, want) << t;
  }
  // In order: an unclosed action, an if without its end, a stray end, a function that is not
  // supported, a stray else.
  for (const char* bad : {"{{.N", "{{if .N}}x", "{{end}}", "{{printf \"%d\" .N}}", "{{else}}"}) {
    EXPECT_FALSE(ExecuteTemplate(bad, &data)) << bad;
  }
}

}  // namespace
}  // namespace tray::i18n
