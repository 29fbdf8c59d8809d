/*
 * Checks the carried language files as one set: each must parse, carry its expected tag, define
 * the same message ids as the first and render all of them. English comes first and is the
 * reference, so the order of the table matters.
 */
#include "static/languages.hpp"

#include <gtest/gtest.h>

#include <set>

#include "i18n/bundle.hpp"
#include "i18n/i18n.hpp"

namespace tray::static_ {
namespace {

TEST(CarriedLanguages, ThreeLabelledFilesWithTheSameMessages) {
  const auto files = LoadEmbedLanguages();
  // Ends the test on another count, since the loop uses the file index on the three-entry arrays.
  ASSERT_EQ(files.size(), 3u);
  const char* names[] = {"lang/en.lang", "lang/zh-Hans.lang", "lang/zh-Hant.lang"};
  const char* tags[] = {"en", "zh-Hans", "zh-Hant"};
  std::set<std::string> english;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(files[i].path, names[i]);
    auto lang = i18n::ReadLangFromBytes(files[i].bytes, files[i].path);
    ASSERT_TRUE(lang);
    EXPECT_EQ(lang->Tag.String(), tags[i]);
    i18n::Messages messages;
    ASSERT_TRUE(i18n::DecodeToml(files[i].bytes, messages));
    std::set<std::string> ids;
    for (const auto& [id, m] : messages) {
      ids.insert(id);
      ASSERT_TRUE(m.forms.contains("other")) << id;
    }
    if (i == 0) english = ids;
    // Adding or removing a message means changing this number along with all three files.
    EXPECT_EQ(ids.size(), 142u);
    EXPECT_EQ(ids, english);
    // Every text renders, with the data its callers give.
    i18n::Bundle bundle(lang->Tag);
    bundle.RegisterUnmarshalFunc("lang", i18n::DecodeToml);
    ASSERT_TRUE(bundle.ParseMessageFileBytes(files[i].bytes, files[i].path));
    using core::common::value::Value;
    // One map serves all messages, so a message that uses a new name needs an entry here.
    const i18n::TemplateData data{{"Config", Value("p")}, {"Name", Value("n")},  {"Url", Value("u")},
                                  {"Error", Value("e")},  {"ms", Value(5)},      {"s", Value(5)},
                                  {"m", Value(5)},        {"h", Value(5)},       {"MilliSeconds", Value(5)},
                                  {"Seconds", Value(5)},  {"Minutes", Value(5)}, {"Hours", Value(5)},
                                  {"Days", Value(5)},     {"Weeks", Value(5)},   {"Months", Value(5)}};
    for (const auto& id : ids) {
      // In English 1 takes the singular and 0 and 2 the plural form; Chinese has one form for all
      // three.
      for (int count : {0, 1, 2}) {
        auto text = bundle.Localize(lang->Tag, id, &data, count);
        ASSERT_TRUE(text) << id << ": " << text.error().Message();
        EXPECT_EQ(text->find("<no value>"), std::string::npos) << id;
      }
    }
  }
}

}  // namespace
}  // namespace tray::static_
