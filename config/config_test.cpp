/*
 * Exercises the store on real files in temporary directories, checks the option parser by table,
 * and tries start-up and sudden death in a separate copy of the program. The tests with the
 * DISABLED_ prefix are bodies that CopiedProgram starts by name. They need a process of their own
 * because the free functions share one store per process and a fatal load ends it. The helpers
 * split a file into header and body and turn a failed read into empty text, so it shows up as a
 * failed comparison.
 */
#include "config/config.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "cmd/parser/parser.hpp"
#include "core/common/utils/file.hpp"
#include "core/common/value/yaml.hpp"
#include "testing/copied_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace tray::config {
namespace {

namespace fs = std::filesystem;
namespace clk = core::common::clock;
using namespace std::chrono_literals;

std::string readOr(const std::string& path) {
  auto r = core::common::utils::ReadFile(path);
  return r ? *r : std::string();
}

// The messages logged since the capture began, apart from the ones of other tests' threads.
std::vector<std::string> payloads(testing_support::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& e : log.Take()) {
    if (e.Payload.starts_with("[config]")) out.push_back(e.Payload);
  }
  return out;
}

void writeText(const std::string& path, const std::string& text) {
  // The stream is a temporary that closes at the end of this statement, so the text is in the file
  // before a copied program is started on it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The header lines end in CRLF while the YAML after them uses plain LF. The version is spelled out
// here and not taken from kVersion, so a new version needs a change here and in the sorted-save
// test.
const std::regex kHeader("# Vorla\\.Tiko\r\n# v0\\.2\\.2\r\n# \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\r\n\r\n");

// The file's text after its header; empty when the header is not the settings header.
std::string body(const std::string& text) {
  std::smatch m;
  // regex_search would also accept a header further down, so the position check is what insists
  // that the file begins with it.
  if (!std::regex_search(text, m, kHeader) || m.position(0) != 0) return {};
  return m.suffix().str();
}

// Record order, as ToMapping gives it, which is not alphabetical. A file has this form after a
// load; the first Set, SetCmd or SetMixin turns it into the sorted form.
const char* const kDefaultBody =
    "lang: en\n"
    "cmd:\n"
    "    cron: \"on\"\n"
    "    proxy: rule\n"
    "    startup: \"off\"\n"
    "    autosys: \"off\"\n"
    "    breaker: \"off\"\n"
    "    protocol: \"off\"\n"
    "    hotkey: \"off\"\n"
    "profile: config\n"
    "mixin:\n"
    "    general: \"off\"\n"
    "    tun: \"off\"\n"
    "    dns: \"off\"\n";

std::vector<std::string> backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The extension starts at the last dot, so config.yaml_20240305_170409.bak counts and
    // config.yaml does not. The iterator throws when the directory is missing.
    if (e.path().extension() == ".bak") out.push_back(e.path().string());
  }
  return out;
}

// The .cm directory does not exist beforehand, so the load has to create both the directory and
// the file.
TEST(Settings, NewFileHasTheHeaderAndTheDefaultsInRecordOrder) {
  testing_support::TempDir dir;
  Store store(dir.Join(".cm/config.yaml"));
  testing_support::LogCapture log;
  ASSERT_TRUE(store.LoadConfig());
  // Comparing the whole list also fixes the order of the messages and rules out further ones, such
  // as a failed save.
  EXPECT_EQ(payloads(log), (std::vector<std::string>{
                               "[config] cannot find config file, it will generate default to: " + store.Path(),
                               "[config] created default config directory: " + dir.Join(".cm"),
                               "[config] created default config file: " + store.Path(),
                           }));
  EXPECT_EQ(body(readOr(store.Path())), kDefaultBody);
  struct stat st {};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The values come from data_, which shows that the new file was read back after it was written.
  EXPECT_EQ(store.Get("lang"), Value("en"));
  EXPECT_EQ(store.GetProfile(), "config");
}

// Each case is a YAML mapping or an empty document, so the first read succeeds and the repair
// decides the outcome. The fields lang and cron tell which texts survived it.
TEST(Settings, UnsoundFilesAreBackedUpAndRepaired) {
  struct Case {
    const char* name;
    const char* content;
    bool backup;
    const char* lang;  // in the repaired file
    const char* cron;
  };
  // Extra keys cost only themselves, so fr and off survive them. A list under cmd makes the
  // decoding fail, and lang falls back to en although it had been read before the error. Letter
  // case and empty values are no faults and cause no backup.
  const Case cases[] = {
      {"extra top-level key", "lang: fr\nextra: 1\ncmd:\n  cron: \"off\"\n", true, "fr", "off"},
      {"extra key in cmd", "lang: fr\ncmd:\n  cron: \"off\"\n  turbo: \"on\"\n", true, "fr", "off"},
      {"cmd is a list", "lang: fr\ncmd: [a, b]\n", true, "en", "on"},
      {"empty file", "", false, "en", "on"},
      {"keys in other letter case", "LANG: zh-Hans\nCmd:\n  CRON: \"off\"\n", false, "zh-Hans", "off"},
      {"empty values keep the defaults", "lang: \"\"\nprofile:\ncmd:\n  cron: \"\"\n", false, "en", "on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    dir.Write(".cm/config.yaml", c.content);
    Store store(dir.Join(".cm/config.yaml"));
    ASSERT_TRUE(store.LoadConfig());
    const auto saved = backups(dir.Join(".cm"));
    ASSERT_EQ(saved.size(), c.backup ? 1u : 0u);
    if (c.backup) {
      EXPECT_TRUE(
          std::regex_match(fs::path(saved[0]).filename().string(), std::regex("config\\.yaml_\\d{8}_\\d{6}\\.bak")))
          << saved[0];
      EXPECT_EQ(readOr(saved[0]), c.content);
    }
    auto doc = core::common::value::FromYamlText(readOr(store.Path()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->AsMapping().Find("lang")->AsString(), c.lang);
    EXPECT_EQ(doc->AsMapping().Find("cmd")->AsMapping().Find("cron")->AsString(), c.cron);
    // Four top-level keys and seven under cmd are the full record: the extra keys are gone and the
    // options the file lacked have been added.
    EXPECT_EQ(doc->AsMapping().size(), 4u);
    EXPECT_EQ(doc->AsMapping().Find("cmd")->AsMapping().size(), 7u);
  }
}

TEST(Settings, AFileThatIsNotYamlIsAnError) {
  // The first text fails in the YAML parser. The other two parse, as a sequence and a scalar, and
  // are refused because the document is not a mapping. In all three, LoadConfig returns before the
  // repair step, so the file keeps its bytes.
  for (const char* content : {"lang: [\n", "- a\n- b\n", "just text\n"}) {
    testing_support::TempDir dir;
    dir.Write(".cm/config.yaml", content);
    Store store(dir.Join(".cm/config.yaml"));
    const auto st = store.LoadConfig();
    ASSERT_FALSE(st) << content;
    EXPECT_TRUE(st.error().Message().starts_with("While parsing config")) << st.error().Message();
    EXPECT_EQ(readOr(dir.Join(".cm/config.yaml")), content);  // left alone
  }
}

TEST(Settings, ReadingAnOptionWritesBackItsValue) {
  testing_support::TempDir dir;
  dir.Write(".cm/config.yaml",
            "cmd:\n  cron: maybe\n  proxy: global\n  hotkey: true\n  startup: \"on\"\nmixin:\n  tun: \"\"\n");
  Store store(dir.Join(".cm/config.yaml"));
  ASSERT_TRUE(store.LoadConfig());
  // The loaded file kept the texts it had, and the defaults filled the rest.
  EXPECT_EQ(store.Get("cmd.cron"), Value("maybe"));
  // The option does not know maybe, so the query itself replaces it with off in the store.
  EXPECT_FALSE(store.IsCmdPositive("cron"));
  EXPECT_EQ(store.Get("cmd.cron"), Value("off"));  // the type default, not the file default "on"
  // Being positive is not the same as being "on": global counts as switched on for proxy, and
  // direct does not.
  EXPECT_TRUE(store.IsCmdPositive("proxy"));
  store.Set("cmd.proxy", Value("direct"));
  EXPECT_FALSE(store.IsCmdPositive("proxy"));
  EXPECT_TRUE(store.IsCmdPositive("startup"));
  EXPECT_EQ(store.Get("cmd.hotkey"), Value("true"));  // a boolean in the file reads as its text
  EXPECT_FALSE(store.IsCmdPositive("hotkey"));
  EXPECT_EQ(store.Get("cmd.hotkey"), Value("off"));
  // The empty text in the file had already given way to the record's default when the file was
  // loaded, so off is what this query finds.
  EXPECT_FALSE(store.IsMixinPositive("tun"));
  EXPECT_EQ(store.Get("mixin.tun"), Value("off"));
  EXPECT_FALSE(store.IsCmdPositive("sys"));  // never stored
  // Parses the file again and not the store, to show that the value written back by the query also
  // reached the disk.
  auto doc = core::common::value::FromYamlText(readOr(store.Path()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->AsMapping().Find("cmd")->AsMapping().Find("cron")->AsString(), "off");
}

TEST(Settings, ChangesAreSavedSortedWithTheTimeOfTheChange) {
  testing_support::TempDir dir;
  Store store(dir.Join(".cm/config.yaml"));
  ASSERT_TRUE(store.LoadConfig());
  clk::FakeClock fake;
  // These fields mean 5 March 2024, 17:04:09, since years count from 1900 and months from 0. With
  // tm_isdst at -1, mktime works out daylight saving itself. The fields are local time, as is the
  // header, so the expected text holds in any time zone.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 17;
  tm.tm_min = 4;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  fake.Set(fake.Now(), clk::WallTime::clock::from_time_t(std::mktime(&tm)));
  // Installed after the load, so only the saves from here on carry the fixed time.
  clk::ScopedClock use(fake);
  testing_support::LogCapture log;
  ASSERT_TRUE(store.SetMixin(mixin::tun::Type("on")));
  ASSERT_TRUE(store.SetCmd(cmd::cron::Type()));  // not valid: its type default
  ASSERT_TRUE(core::log::Flush());
  EXPECT_TRUE(log.Contains("[config] 被动新建键值: cron"));
  store.Set("Lang", Value("fr"));
  const std::string text = readOr(store.Path());
  EXPECT_TRUE(text.starts_with("# Vorla.Tiko\r\n# v0.2.2\r\n# 2024-03-05 17:04:09\r\n\r\n")) << text;
  // Keys are sorted at both levels, unlike in the freshly created file. Here cron is off because
  // the invalid option above was stored as its type default, and Lang was stored as lang.
  EXPECT_EQ(body(text),
            "cmd:\n"
            "    autosys: \"off\"\n"
            "    breaker: \"off\"\n"
            "    cron: \"off\"\n"
            "    hotkey: \"off\"\n"
            "    protocol: \"off\"\n"
            "    proxy: rule\n"
            "    startup: \"off\"\n"
            "lang: fr\n"
            "mixin:\n"
            "    dns: \"off\"\n"
            "    general: \"off\"\n"
            "    tun: \"on\"\n"
            "profile: config\n");
  EXPECT_EQ(store.Get("LANG"), Value("fr"));
  EXPECT_EQ(store.Get("Mixin.TUN"), Value("on"));
  // The first segment is already missing, so the lookup ends with nullopt and creates nothing.
  EXPECT_FALSE(store.Get("nothing.here"));
}

TEST(Settings, TextsThatReadAsOtherKindsAreQuoted) {
  testing_support::TempDir dir;
  Store store(dir.Join("config.yaml"));
  ASSERT_TRUE(store.LoadConfig());
  // Written without quotes, yes can be read as a boolean, and in the next text the colon would
  // start a mapping and the # a comment. Both must come back as the same strings.
  store.Set("profile", Value("yes"));
  store.Set("lang", Value("a: b # c"));
  auto doc = core::common::value::FromYamlText(readOr(store.Path()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->AsMapping().Find("profile"), Value("yes"));
  EXPECT_EQ(*doc->AsMapping().Find("lang"), Value("a: b # c"));
}

// Compares the strict lookup, which gives an empty text for a value the option does not know, with
// the one that falls back to the type default.
TEST(OptionParser, ValuesByName) {
  struct Case {
    const char* name;
    const char* text;
    const char* value;      // GetCmdValue's text
    const char* orDefault;  // GetCmdOrDefaultValue's text
    bool positive;
  };
  // The fallback can be positive: on is no value of proxy, so it becomes rule, which counts as
  // switched on. The unknown name sys still yields the text off.
  const Case cases[] = {
      {"cron", "on", "on", "on", true},
      {"cron", "maybe", "", "off", false},
      {"proxy", "global", "global", "global", true},
      {"proxy", "direct", "direct", "direct", false},
      {"proxy", "on", "", "rule", true},
      {"task", "off", "off", "off", false},
      {"protocol", "on", "on", "on", true},
      {"sys", "on", "", "off", false},
  };
  for (const auto& c : cases) {
    const auto v = cmd::parser::GetCmdValue(c.name, c.text);
    EXPECT_EQ(v.String(), c.value) << c.name << " " << c.text;
    const auto d = cmd::parser::GetCmdOrDefaultValue(c.name, c.text);
    EXPECT_EQ(d.String(), c.orDefault) << c.name << " " << c.text;
    EXPECT_EQ(d.IsPositive(), c.positive) << c.name << " " << c.text;
  }
  // Store::isPositive relies on this empty name to recognise an unknown option and leave the file
  // unwritten.
  EXPECT_EQ(cmd::parser::GetCmdValue("sys", "on").GetCommandType().GetName(), "");
  // A known name keeps its command type even when the text is not one of its values.
  EXPECT_TRUE(cmd::parser::GetCmdValue("cron", "x").GetCommandType().IsValid(cmd::cron::Type("on")));
  EXPECT_EQ(cmd::parser::GetMixinOrDefaultValue("tun", "").String(), "off");
  EXPECT_TRUE(cmd::parser::GetMixinValue("dns", "on").IsPositive());
  testing_support::LogCapture log;
  EXPECT_FALSE(cmd::parser::GetMixinValue("cron", "on").IsValid());
  ASSERT_TRUE(core::log::Flush());
  EXPECT_TRUE(log.Contains("[cmd.parser] command \"cron\" is not support\n"));
}

// In a copy: start-up's load of the settings beside the program.
TEST(Settings, DISABLED_CopyLoadsItsSettings) {
  VORLA_COPIED_ONLY();
  // Calls the free function and not a Store, so the path from ConfigDir and the fatal exit are
  // covered as well.
  LoadConfig();
}

// Three starts over the same directory: the first creates the file, the second repairs one with an
// extra key, the third meets broken YAML and must stop. Each start is a new process with a new
// store.
TEST(Settings, ACopiedProgramCreatesRepairsOrRefusesItsSettings) {
  testing_support::CopiedProgram prog;
  const std::string file = prog.Join(".cm/config.yaml");
  auto r = prog.Run("Settings.DISABLED_CopyLoadsItsSettings");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(body(readOr(file)), kDefaultBody);

  writeText(file, "lang: fr\nextra: 1\n");
  r = prog.Run("Settings.DISABLED_CopyLoadsItsSettings");
  ASSERT_EQ(r.status, 0) << r.output;
  // Exactly one backup also shows that the first start, which found no file, made none.
  ASSERT_EQ(backups(prog.Join(".cm")).size(), 1u);
  EXPECT_EQ(readOr(backups(prog.Join(".cm"))[0]), "lang: fr\nextra: 1\n");
  EXPECT_EQ(readOr(file).find("extra"), std::string::npos);
  EXPECT_NE(readOr(file).find("lang: fr\n"), std::string::npos);

  // This text fails in the strict read, so the copy must print the fatal message and exit with a
  // status other than 0.
  writeText(file, "lang: [\n");
  r = prog.Run("Settings.DISABLED_CopyLoadsItsSettings");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[config] Fatal error config file: While parsing config"), std::string::npos) << r.output;
}

// In a copy: writes every setting over and over, each round all old or all new, until killed.
TEST(Settings, DISABLED_CopyWritesWithoutEnd) {
  VORLA_COPIED_ONLY();
  LoadConfig();
  for (int i = 0;; ++i) {
    // Odd rounds write on, global, fr and one; even rounds write off, rule, en and two. Each call
    // saves the file by itself, so a kill in the middle of a round can leave values of two rounds
    // side by side.
    const char* onOff = i % 2 ? "on" : "off";
    (void)SetCmd(cmd::cron::Type(onOff));
    (void)SetCmd(cmd::startup::Type(onOff));
    (void)SetCmd(cmd::autosys::Type(onOff));
    (void)SetCmd(cmd::breaker::Type(onOff));
    (void)SetCmd(cmd::protocol::Type(onOff));
    (void)SetCmd(cmd::hotkey::Type(onOff));
    (void)SetCmd(cmd::proxy::Type(i % 2 ? "global" : "rule"));
    (void)SetMixin(mixin::general::Type(onOff));
    (void)SetMixin(mixin::tun::Type(onOff));
    (void)SetMixin(mixin::dns::Type(onOff));
    Set("lang", Value(i % 2 ? "fr" : "en"));
    Set("profile", Value(i % 2 ? "one" : "two"));
  }
}

// Since rounds may be mixed in the file, each setting is checked on its own. What must hold is
// that the file is whole: header present, YAML readable, and each setting with one of its written
// or default values.
TEST(Settings, AKillDuringABurstOfWritesLeavesASoundFile) {
  for (int round = 0; round < 3; ++round) {
    testing_support::CopiedProgram prog;
    const std::string file = prog.Join(".cm/config.yaml");
    prog.Start("Settings.DISABLED_CopyWritesWithoutEnd");
    // Once the file is in its sorted form the burst runs; kill it at some point in it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The load writes cron first under cmd, and the first SetCmd sorts autosys to the front, so
    // this text appears once the burst has begun. The deadline keeps a copy that never gets there
    // from hanging the test.
    while (readOr(file).find("cmd:\n    autosys") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    // The delays are 20, 57 and 94 ms, so the three rounds stop the burst at different moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    const auto r = prog.Wait(0ms);  // kills the copy with SIGKILL and reaps it
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.output;
    const std::string text = readOr(file);
    // An empty body would mean a header that is missing or cut short, or nothing after it.
    ASSERT_FALSE(body(text).empty()) << text;
    auto doc = core::common::value::FromYamlText(text);
    ASSERT_TRUE(doc) << text;
    const auto& m = doc->AsMapping();
    // A setting that is absent or was parsed as anything but a string fails here, so lost keys are
    // caught as well as wrong values.
    const auto oneOf = [](const Value* v, std::initializer_list<const char*> allowed) {
      if (!v || !v->IsString()) return false;
      for (const char* a : allowed) {
        if (v->AsString() == a) return true;
      }
      return false;
    };
    EXPECT_TRUE(oneOf(m.Find("lang"), {"en", "fr"})) << text;
    // The default config is allowed because profile is the last setting of a round, and the kill
    // may come before the first round reaches it.
    EXPECT_TRUE(oneOf(m.Find("profile"), {"one", "two", "config"})) << text;
    const auto* cmd = m.Find("cmd");
    ASSERT_TRUE(cmd && cmd->IsMapping()) << text;
    for (const char* k : {"cron", "startup", "autosys", "breaker", "protocol", "hotkey"}) {
      EXPECT_TRUE(oneOf(cmd->AsMapping().Find(k), {"on", "off"})) << k << "\n" << text;
    }
    EXPECT_TRUE(oneOf(cmd->AsMapping().Find("proxy"), {"rule", "global"})) << text;
    const auto* mix = m.Find("mixin");
    ASSERT_TRUE(mix && mix->IsMapping()) << text;
    for (const char* k : {"general", "tun", "dns"}) {
      EXPECT_TRUE(oneOf(mix->AsMapping().Find(k), {"on", "off"})) << k << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace tray::config
