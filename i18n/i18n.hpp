// The localisation module: the languages on offer, the message bundle they are loaded into,
// lookups by message id with template data and a plural count, and the switch of language at
// run time with the callbacks that follow it.
//
//   i18n::InitI18nWithAllFunc(lang, info, error, nullptr, listLanguages);
//   i18n::Localize("Quit", "TRAY_MENU.QUIT", nullptr, 0);                   // "Quit"
//   i18n::TCData("", "UTIL.DATETIME.DAYS", &data);                          // "3 days"
//   i18n::AddSwitchCallbackDo({.Callback = [] { retitleMenu(); }});
//   i18n::SwitchLanguage(i18n::LoadedLanguages()[1]);
//
// Lookups may run on any thread while the language switches; each sees the old language or
// the new one whole. A lookup never fails towards its caller: a failure logs
// "[i18n] i18n error: ..." and gives the caller's default text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "i18n/bundle.hpp"
#include "i18n/tag.hpp"
#include "i18n/template.hpp"

namespace tray::i18n {

// One language on offer.
struct Lang {
  std::string Name;                      // the display name from the file's label
  i18n::Tag Tag;                         // its language tag
  std::string FileName;                  // the file's path, or the carried file's name
  std::optional<std::string_view> Data;  // the carried file's bytes; none for a file on disk

  // "Name (tag)", or the tag alone when Name is empty.
  std::string FullName() const;
};

// English, named "en": the language of last resort.
const Lang& DefaultLang();

// The template data of a lookup.
struct Data {
  TemplateData Data;
  int PluralCount = 0;
};

// A localised text by reference: the message id, an optional format around it, its data.
struct I18nConfig {
  std::string Id;
  std::string Format;
  std::shared_ptr<i18n::Data> Data;
};

// A callback run after every language switch.
struct CallbackData {
  std::function<void()> Callback;
  uint32_t CallbackId = 0;
  bool notOrigin = false;  // a duplicate id is then dropped without an error line
};

// The loggers take a finished text.
using LogFunc = std::function<void(std::string_view text)>;
struct Option;
// Lists the languages on offer.
using PackageListFunc = std::function<core::Result<std::vector<Lang>>(std::span<const Option> opts)>;

enum class OptionType : int8_t {
  InfoLogger = 1,   // LogFunc
  ErrorLogger = 2,  // LogFunc
  Unmarshal = 3,    // UnmarshalFunc
  Extension = 4,    // text, default "lang"
  Directory = 5,    // text: the pattern becomes <directory>/*.<extension>
  Pattern = 6,      // text: replaces the pattern
  PackageList = 7,  // PackageListFunc
};

struct Option {
  OptionType Type;
  std::variant<std::monostate, std::string, LogFunc, UnmarshalFunc, PackageListFunc> Value;
};

// Starts the module with one option per function given (info logger, error logger, decoder,
// language list, in that order).
core::Status InitI18nWithAllFunc(std::optional<Lang> lang, LogFunc logInfoFunc, LogFunc logErrorFunc,
                                 UnmarshalFunc unmarshalFunc, PackageListFunc packageListFunc);
// Starts the module: lists the languages and makes the requested one current. When no listed
// language has its tag, the default language (else the first listed) becomes current, so a
// lookup always has a language. Fails with "[i18n] PackageList error: ..." when the list
// fails and "[i18n] Cannot load any language" when it is empty; start-up ends the program
// then.
core::Status InitI18nWithOptions(std::optional<Lang> lang, std::vector<Option> opts);

// The languages of the files that the last Pattern option matches, in file-name order.
core::Result<std::vector<Lang>> PackageListByPatternFunc(std::span<const Option> opts);

// The language a file's first line labels; nothing (with an error line) when it cannot be
// read or has no label.
std::optional<Lang> ReadLangFromFileName(const std::string& path);
std::optional<Lang> ReadLangFromBytes(std::string_view bytes, std::string_view name);
// The tag and the name of a label line "# [i18n] <tag> <name>".
std::optional<std::pair<std::string, std::string>> ReadLangLabel(std::string_view line);

// Adds the language's messages to the bundle.
core::Status LoadLanguage(const Lang& lang);
// At start: makes the language current (loading it).
core::Status UseLanguage(const Lang& lang);
// At run time: loads the language, makes it current and runs every switch callback.
core::Status SwitchLanguage(const Lang& lang);

std::string Localize(std::string_view defaultText, std::string_view id, const TemplateData* data, int pluralCount);
std::string TCData(std::string_view defaultText, std::string_view id, const Data* data);
// TCData with no default; a Format with "%s" wraps the text, any other is appended to it.
std::string GetI18nFormatted(const I18nConfig& config);

void AddSwitchCallback(const CallbackData& cb);
// Runs the callback once now, on the caller's thread, and registers it from a task of its own.
void AddSwitchCallbackDo(const CallbackData& cb);

// The languages found at start and the one in use (none before the start).
std::vector<Lang> LoadedLanguages();
std::optional<Lang> CurrentLanguage();

}  // namespace tray::i18n
