// The message bundle: the messages of every language loaded so far, by language tag, and the
// lookup of one message in the language closest to a tag, with its plural form (CLDR rules)
// and its template filled in.
//
//   Bundle b(*Tag::Parse("en"));
//   b.ParseMessageFileBytes(bytes, "lang/en.lang");            // messages of "en"
//   auto text = b.Localize(*Tag::Parse("en"), "UTIL.DATETIME.DAYS", &data, 3);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"
#include "i18n/tag.hpp"
#include "i18n/template.hpp"

namespace tray::i18n {

// One message: its text for each plural form ("zero", "one", "two", "few", "many", "other").
struct Message {
  std::map<std::string, std::string, std::less<>> forms;
};
using Messages = std::map<std::string, Message, std::less<>>;

// Reads the messages of one language file.
using UnmarshalFunc = std::function<core::Status(std::string_view bytes, Messages& out)>;

// The TOML form: a table per message id holding "other" (and other plural forms), or a text
// under the id for the form "other"; a table of tables names its messages "outer.inner".
core::Status DecodeToml(std::string_view bytes, Messages& out);

class Bundle {
 public:
  explicit Bundle(Tag defaultTag) : default_(std::move(defaultTag)) {}

  const Tag& DefaultTag() const { return default_; }
  // The reader for files whose names end in "." + extension.
  void RegisterUnmarshalFunc(std::string extension, UnmarshalFunc fn);
  // Adds the messages of a file's bytes under the language its name gives: the part before
  // the extension, after the last dot ("lang/zh-Hans.lang": zh-Hans).
  core::Status ParseMessageFileBytes(std::string_view bytes, std::string_view path);
  // The same for a file on disk (at most kMaxFileBytes).
  core::Status LoadMessageFile(const std::string& path);

  // The message in the loaded language closest to tag (the same tag, else the same language
  // and script, else the same language), or in the default language when that one lacks it.
  core::Result<std::string> Localize(const Tag& tag, std::string_view id, const TemplateData* data,
                                     int pluralCount) const;

  static constexpr size_t kMaxFileBytes = size_t{4} << 20;

 private:
  struct PluralRules;  // the language's CLDR plural rules
  struct Language {
    Messages messages;
    std::shared_ptr<const PluralRules> rules;
  };
  const Language* closest(const Tag& tag) const;

  Tag default_;
  std::map<std::string, UnmarshalFunc, std::less<>> decoders_;
  std::map<std::string, std::shared_ptr<const Language>, std::less<>> languages_;  // by tag text
};

}  // namespace tray::i18n
