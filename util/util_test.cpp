/*
 * Runs the tray's helpers on small tables of inputs and compares the exact texts, values or errors
 * they give. The two structs stand in for callers' records: one names its fields for the query
 * filler, the other gives Boost.JSON its conversion. The elapsed-time test depends on two pieces
 * of shared state, the loaded language and the current clock, and sets both before its first
 * check.
 */
#include "util/util.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/bridge/start/second/lang.hpp"
#include "i18n/i18n.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"
#include "util/file/file.hpp"
#include "util/http/http.hpp"
#include "util/string/string.hpp"

namespace tray::util {
namespace {

namespace clk = core::common::clock;
using namespace std::chrono_literals;

// English from the carried language files.
void startEnglish() {
  // Nothing is written to "lang" here, so language files left on the machine cannot change the
  // expected texts.
  testing_support::TempDir none;
  const std::string dir = none.Join("lang");
  const auto list = [dir](std::span<const i18n::Option>) { return app::bridge::start::second::listLanguages(dir); };
  // ASSERT_TRUE returns from this helper alone; the calling test still goes on after a failed
  // start.
  ASSERT_TRUE(i18n::InitI18nWithAllFunc(i18n::DefaultLang(), nullptr, nullptr, nullptr, list));
}

TEST(HumanTime, ElapsedTimeInWords) {
  startEnglish();
  clk::FakeClock fake;
  // Both ago and the helper under test read the fake time, so the difference is exact; a running
  // clock could turn 59s into a minute.
  clk::ScopedClock use(fake);
  const auto ago = [&](clk::Duration d) { return fake.WallNow() - d; };
  // Units are cut, not rounded: 150s is 2.5 minutes and reads 2, 95 days are about 3.17 months of
  // 30 days and read 3.
  const std::pair<clk::Duration, const char*> cases[] = {
      {59s, "moments ago"},      {60s, "a minute ago"},      {150s, "2 minutes ago"},   {1800s, "half an hour ago"},
      {3600s, "an hour ago"},    {5h, "5 hours ago"},        {13h, "half a day ago"},   {24h, "a day ago"},
      {6 * 24h, "6 days ago"},   {7 * 24h, "a week ago"},    {14 * 24h, "2 weeks ago"}, {20 * 24h, "half a month ago"},
      {30 * 24h, "a month ago"}, {95 * 24h, "3 months ago"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(GetHumanTimeI18n(ago(d)), want) << want;
  EXPECT_EQ(getHumanTime(fake.WallNow() + 10s), "");
  // The blank before "ago" belongs to the suffix, so it stays when the elapsed text is empty.
  EXPECT_EQ(GetHumanTimeI18n(fake.WallNow() + 10s), " ago");
  EXPECT_EQ(GetHumanTimeI18n(clk::WallTime{}), " ago");
  // The same in Chinese.
  ASSERT_TRUE(i18n::SwitchLanguage(i18n::LoadedLanguages()[1]));
  // These texts need Chinese to be the second loaded language. The switch is not undone at the
  // end, so a test that wants English must load it itself.
  EXPECT_EQ(GetHumanTimeI18n(ago(13h)), "半天前");
  EXPECT_EQ(GetHumanTimeI18n(ago(1800s)), "半小时前");
  EXPECT_EQ(GetHumanTimeI18n(ago(14 * 24h)), "2周前");
}

TEST(FileSize, HumanizedText) {
  // The unit grows by 1024: 1536 / 1024 gives 1.50 KB. INT64_MAX is one byte short of 8 * 2^60 and
  // rounds up to 8.00 EB. Zero and negative sizes give a bare 0 with no unit.
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "0"},
      {0, "0"},
      {1, "1.00 B"},
      {512, "512.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048576, "1.00 MB"},
      {5LL << 30, "5.00 GB"},
      {INT64_MAX, "8.00 EB"},
  };
  for (const auto& [size, want] : cases) EXPECT_EQ(file::FormatHumanizedFileSize(size), want) << size;
}

TEST(FileHash, DigestCutToLength) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::istringstream none("");
  EXPECT_EQ(file::GetHash(none, 32), empty.substr(0, 32));
  // A length of zero, below zero or above the 64 digits gives the whole digest; 64 is the cut that
  // drops nothing. The stream is new each time so that no end-of-file state carries over.
  for (int length : {0, -1, 65, 64}) {
    std::istringstream in("");
    EXPECT_EQ(file::GetHash(in, length), empty) << length;
  }
  std::istringstream a("profile a"), b("profile b");
  EXPECT_NE(file::GetHash(a, 32), file::GetHash(b, 32));
}

TEST(FileExists, ThreeAnswers) {
  testing_support::TempDir dir;
  dir.Write("f", "x");
  EXPECT_EQ(file::IsExists(dir.Join("f")), true);
  EXPECT_EQ(file::IsExists(dir.Join("missing")), false);
  // A path below a regular file fails with ENOTDIR rather than ENOENT, and must still answer a
  // plain false.
  EXPECT_EQ(file::IsExists(dir.Join("f/below-a-file")), false);
}

TEST(Strings, UnescapeArgQuoteAndCamelCase) {
  // An opening and a closing quote go as a pair, while a quote at the end alone stays. An escaped
  // quote loses its backslash even without outer quotes, but the backslash of C:\dir is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"\"", ""},
      {"\"a\"", "a"},
      {R"("say \"hi\" and \"bye\"")", R"(say "hi" and "bye")"},
      {"abc\"", "abc\""},
      {"plain", "plain"},
      {R"(C:\dir\"x\")", R"(C:\dir"x")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(string::UnescapeArgQuote(in), want) << in;
  EXPECT_EQ(string::toCamelCase("Lang", false), "lang");
  EXPECT_EQ(string::toCamelCase("lang", true), "Lang");
  EXPECT_EQ(string::toCamelCase("", true), "");
}

// The members cover a tag with an option, a tag with two keys, no tag, a number whose default 7
// shows that it was left alone, a truth value and a refused kind.
struct Install {
  std::string Name;
  std::string Url;
  std::string Untagged;
  int64_t Count = 7;
  bool Force = false;
  std::vector<std::string> List;

  // The entries refer to this object's own members, so the list must not outlive the record or be
  // used for a copy of it.
  std::vector<FieldRef> Fields() {
    return {
        FieldRef("Name", Name, R"(query:"name,omitempty" json:"n")"),
        FieldRef("Url", Url, R"(query:"link,url")"),
        FieldRef("Untagged", Untagged),
        FieldRef("Count", Count, R"(query:"count")"),
        FieldRef("Force", Force, R"(query:"force")"),
        FieldRef::Unsupported("List", "slice", R"(query:"list")"),
    };
  }
};

TEST(QueryRecord, FillsFieldsByTheirTags) {
  Install r;
  ASSERT_TRUE(
      UnmarshalByValuesWithTag("name=My+Sub&url=https%3A%2F%2Fa.test%2Fs%3Ft%3D1&count=3&force=1", "query", &r));
  // The omitempty of the tag is not taken as a key; as the last part it would win over "name" and
  // leave the field empty.
  EXPECT_EQ(r.Name, "My Sub");
  EXPECT_EQ(r.Url, "https://a.test/s?t=1");  // the last key of the tag wins
  EXPECT_EQ(r.Count, 3);
  EXPECT_TRUE(r.Force);
  EXPECT_EQ(r.Untagged, "");  // no key "" in the query

  Install kept;
  // A key that no tag names, such as "other", is passed over without an error.
  ASSERT_TRUE(UnmarshalByValuesWithTag("link=x&other=1", "query", &kept));
  EXPECT_EQ(kept.Url, "");  // "url", the last key, is absent
  EXPECT_EQ(kept.Count, 7);

  Install byName;
  // List has no value in this query, so its unsupported kind does not make the call fail.
  ASSERT_TRUE(UnmarshalByValuesWithTag("Untagged=u& Name =n", "", &byName));
  EXPECT_EQ(byName.Untagged, "u");
  EXPECT_EQ(byName.Name, "n");  // a key with blanks around it is taken trimmed

  // The escape and semicolon errors come from parsing the query, before fields matter: a and b
  // name no field of Install. The others arise when a value is stored.
  const std::pair<const char*, const char*> errors[] = {
      {"name=%zz", "invalid URL escape \"%zz\""},
      {"force=yes",
       "unmarshall by reflect failed, field \"Force\" kind \"bool\" must be [true, false], but it's "
       "\"[yes]\""},
      {"count=x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"list=a", "unmarshall by reflect failed, field \"List\" kind \"slice\" is not support"},
      {"a=1;b=2", "invalid semicolon separator in query"},
  };
  for (const auto& [query, want] : errors) {
    Install e;
    const auto st = UnmarshalByValuesWithTag(query, "query", &e);
    ASSERT_FALSE(st) << query;
    EXPECT_EQ(st.error().Message(), want);
  }
  // The record type is spelled out because nullptr gives the template nothing to deduce it from.
  EXPECT_FALSE(UnmarshalByValuesWithTag<Install>("a=1", "query", nullptr));
}

struct Group {
  std::string name;
  std::vector<std::string> proxies;
  // Boost.JSON finds this friend through its Group argument. A missing key makes at() throw, which
  // try_value_to hands back as an error.
  friend Group tag_invoke(boost::json::value_to_tag<Group>, const boost::json::value& jv) {
    const auto& o = jv.as_object();
    return {boost::json::value_to<std::string>(o.at("name")),
            boost::json::value_to<std::vector<std::string>>(o.at("proxies"))};
  }
};

TEST(JsonConversion, RecordsFromDocumentValues) {
  using core::common::value::Mapping;
  using core::common::value::Sequence;
  using core::common::value::Value;
  // "type" has no member in Group and is ignored by the conversion.
  const Value raw = Mapping{{"name", "auto"}, {"type", "url-test"}, {"proxies", Sequence{Value("a"), Value("b")}}};
  Group g;
  ASSERT_TRUE(ConvertForceByJson(g, raw));
  EXPECT_EQ(g.name, "auto");
  EXPECT_EQ(g.proxies, (std::vector<std::string>{"a", "b"}));
  Group bad;
  // There is no "name" here, so the conversion fails at its first lookup.
  EXPECT_FALSE(ConvertForceByJson(bad, Value(Mapping{{"proxies", "x"}})));

  std::vector<int> numbers;
  JsonUnmarshal("[1, 2, 3]", numbers);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  // The capture must exist before the failing call, since JsonUnmarshal returns nothing and
  // reports through the log alone.
  testing_support::LogCapture log;
  JsonUnmarshal("{broken", numbers);
  const auto events = log.Take();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().Payload.starts_with("[util.unmarshaler] JsonUnmarshal error: ")) << events.back().Payload;
}

TEST(HttpHelpers, RequestsAndLinks) {
  auto req = http::NewRequest("GET", "https://sub.test/a", std::nullopt);
  ASSERT_TRUE(req);
  http::AddVorlaHeader(*req);
  EXPECT_EQ(req->Header["User-Agent"], std::vector<std::string>{"vorla"});
  EXPECT_FALSE(http::NewRequest("GET", "not a url", std::nullopt));
  EXPECT_TRUE(http::SafeCloseResponseBody(nullptr));
  const std::pair<const char*, bool> links[] = {
      {"https://sub.test/api?token=1", true},
      {"http://a.b", true},
      {"ftp://files.test/x", true},
      {"file:///tmp/a.yaml", true},
      {"vorla://install", false},
      {"sub.test/x", false},
      {" https://a.test", false},
      {"https://", false},
  };
  for (const auto& [text, want] : links) EXPECT_EQ(http::IsURL(text), want) << text;
}

}  // namespace
}  // namespace tray::util
