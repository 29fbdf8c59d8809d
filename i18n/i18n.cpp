/*
 * Keeps one process-wide language state and serves text lookups from a snapshot of it. A start
 * lists the languages, picks one and loads it into a new bundle; a switch loads another into a
 * copy of the bundle and then runs the callbacks. Both publish a new Localizer, a pair of tag and
 * bundle that Localize reads through an atomic pointer without the module's lock. Loads and
 * switches fail until a start has made a bundle.
 */
#include "i18n/i18n.hpp"

#include <glob.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <re2/re2.h>

#include "core/common/format/format.hpp"
#include "core/common/utils/file.hpp"
#include "log/log.hpp"
#include "util/common/path.hpp"

namespace tray::i18n {

namespace {

// What lookups read: the current language's tag and the bundle as it was when it became
// current. Replaced whole, never changed.
struct Localizer {
  Tag tag;
  std::shared_ptr<const Bundle> bundle;
};

// Neither mutex is recursive: code holding mu must not reach info or error, which lock it again
// through emit.
struct Module {
  std::mutex mu;  // guards the fields below
  LogFunc info;
  LogFunc error;
  std::optional<Lang> requested;
  std::optional<Lang> current;
  std::vector<Lang> loaded;
  std::shared_ptr<const Bundle> bundle;  // copied on every load

  std::mutex callbackMu;  // guards callbacks
  std::map<uint32_t, CallbackData> callbacks;
  std::atomic<uint32_t> callbackCounter{0};

  // Read without mu, so a lookup does not wait while a load parses a file under that lock.
  std::atomic<std::shared_ptr<const Localizer>> localizer;
};

Module& module() {
  static Module* m = new Module;  // lookups may come from threads that outlive static destructors
  return *m;
}

void defaultInfo(std::string_view text) { log::Infoln(text); }
void defaultError(std::string_view text) { log::Errorln(text); }

// Hands the text to the module's logger (taken under the lock, called without it).
void emit(LogFunc Module::*logger, void (*fallback)(std::string_view), const std::string& text) {
  LogFunc fn;
  {
    // Working on a copy lets the logger itself call into the module.
    std::lock_guard l(module().mu);
    fn = module().*logger;
  }
  if (fn) {
    fn(text);
  } else {
    fallback(text);
  }
}

template <class... A>
void info(std::string_view format, const A&... args) {
  emit(&Module::info, defaultInfo, core::Sprintf(format, args...));
}

template <class... A>
void error(std::string_view format, const A&... args) {
  emit(&Module::error, defaultError, core::Sprintf(format, args...));
}

// Searched for anywhere in the text, but the dot does not cross a line feed. "# [i18n] <fr>
// <Français>" gives the groups fr and Français.
const re2::RE2& labelPattern() {
  static const re2::RE2 re(R"(# \[i18n\] <(.*)> <(.*)>)");
  return re;
}

// Line 1 of a file, line feed included, read no further than this.
constexpr size_t kMaxLabelLine = 64 * 1024;

}  // namespace

std::string Lang::FullName() const {
  if (Name.empty()) return Tag.String();
  return core::Sprintf("%s (%s)", Name, Tag.String());
}

// Carries no file name or bytes: a start uses its tag to find the listed language to load.
const Lang& DefaultLang() {
  static const Lang en{.Name = "en", .Tag = *Tag::Parse("en"), .FileName = "", .Data = std::nullopt};
  return en;
}

std::optional<std::pair<std::string, std::string>> ReadLangLabel(std::string_view line) {
  std::string tag, name;
  if (!re2::RE2::PartialMatch(line, labelPattern(), &tag, &name)) return std::nullopt;
  return std::pair{std::move(tag), std::move(name)};
}

std::optional<Lang> ReadLangFromFileName(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error("[i18n] ReadLangFromFileName error: %v", core::common::utils::PathError("open", path, errno));
    return std::nullopt;
  }
  std::string line;
  int c = 0;
  // Stops at the first line feed. A line that reaches kMaxLabelLine bytes without one fails the
  // check below.
  while (line.size() < kMaxLabelLine && (c = std::fgetc(f)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  // A file with one line and no line feed is refused even if its label is complete;
  // ReadLangFromBytes accepts that.
  if (failed || line.empty() || line.back() != '\n') {
    error("[i18n] ReadLangFromFileName error: %v", failed ? core::Error("read error") : core::common::errors::ErrEOF);
    return std::nullopt;
  }
  const auto label = ReadLangLabel(line);
  // A missing label becomes a failed result, so past the test below label is known to hold a
  // value.
  const auto tag = label ? Tag::ParseAcceptLanguage(label->first) : core::Result<Tag>(core::Fail("no label"));
  if (!tag) {
    error("[i18n] ReadLangFromFileName file is invalid: %s", path);
    return std::nullopt;
  }
  return Lang{.Name = label->second, .Tag = *tag, .FileName = path, .Data = std::nullopt};
}

std::optional<Lang> ReadLangFromBytes(std::string_view bytes, std::string_view name) {
  const auto label = ReadLangLabel(bytes.substr(0, bytes.find_first_of("\r\n")));
  const auto tag = label ? Tag::ParseAcceptLanguage(label->first) : core::Result<Tag>(core::Fail("no label"));
  if (!tag) {
    error("[i18n] PackageList ReadLangLabel file from %d bytes is invalid", bytes.size());
    return std::nullopt;
  }
  // Data stays empty: a caller that wants the messages read from the bytes sets it, or
  // LoadLanguage opens FileName on disk.
  return Lang{.Name = label->second, .Tag = *tag, .FileName = std::string(name), .Data = std::nullopt};
}

core::Result<std::vector<Lang>> PackageListByPatternFunc(std::span<const Option> opts) {
  std::string pattern;
  for (const auto& o : opts) {
    if (o.Type == OptionType::Pattern) {
      if (const auto* s = std::get_if<std::string>(&o.Value)) pattern = *s;
    }
  }
  if (pattern.empty()) {
    error("[i18n] PackageList cannot find pattern");
    return core::Fail(std::string("[i18n] PackageList cannot find pattern"));
  }
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> files;
  // Copied before globfree releases the paths. No match is no error here: the list is then empty,
  // which InitI18nWithOptions refuses.
  if (rc == 0) files.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    const auto e = core::Errorf("[i18n] PackageList Glob error: %v", core::Error("syntax error in pattern"));
    error("%s", e.Message());
    return core::Fail(e);
  }
  std::vector<Lang> langs;
  for (const auto& f : files) {
    if (auto lang = ReadLangFromFileName(f)) {
      info("[i18n] Found language: %s", core::Sprintf("%s (%s)", lang->Name, lang->Tag.String()));
      langs.push_back(std::move(*lang));
    }
  }
  info("[i18n] Found %d language(s)", langs.size());
  return langs;
}

core::Status InitI18nWithAllFunc(std::optional<Lang> lang, LogFunc logInfoFunc, LogFunc logErrorFunc,
                                 UnmarshalFunc unmarshalFunc, PackageListFunc packageListFunc) {
  // A null function adds no option, so the start's default for it stays in place.
  std::vector<Option> opts;
  if (logInfoFunc) opts.push_back({OptionType::InfoLogger, std::move(logInfoFunc)});
  if (logErrorFunc) opts.push_back({OptionType::ErrorLogger, std::move(logErrorFunc)});
  if (unmarshalFunc) opts.push_back({OptionType::Unmarshal, std::move(unmarshalFunc)});
  if (packageListFunc) opts.push_back({OptionType::PackageList, std::move(packageListFunc)});
  return InitI18nWithOptions(std::move(lang), std::move(opts));
}

// May be called again: loggers, list and bundle are replaced, while switch callbacks stay
// registered. Lookups keep reading the earlier Localizer until UseLanguage has loaded the new
// language.
core::Status InitI18nWithOptions(std::optional<Lang> lang, std::vector<Option> opts) {
  auto& m = module();
  UnmarshalFunc decoder = DecodeToml;
  std::string extension = "lang";
  std::string pattern = (std::filesystem::path(util::common::WorkDir()) / "lang" / "*.lang").string();
  PackageListFunc list;
  {
    std::lock_guard l(m.mu);
    // Reset first, so a restart without logger options does not keep the loggers of the start
    // before.
    m.info = defaultInfo;
    m.error = defaultError;
    for (auto& o : opts) {
      switch (o.Type) {
        case OptionType::InfoLogger:
          // The functions are copied, not moved: opts goes to a custom list function afterwards
          // and must still hold them.
          if (auto* f = std::get_if<LogFunc>(&o.Value); f && *f) m.info = *f;
          break;
        case OptionType::ErrorLogger:
          if (auto* f = std::get_if<LogFunc>(&o.Value); f && *f) m.error = *f;
          break;
        case OptionType::Unmarshal:
          if (auto* f = std::get_if<UnmarshalFunc>(&o.Value); f && *f) decoder = *f;
          break;
        case OptionType::Extension:
          if (auto* s = std::get_if<std::string>(&o.Value)) extension = *s;
          break;
        case OptionType::Directory:
          if (auto* s = std::get_if<std::string>(&o.Value)) {
            pattern = (std::filesystem::path(*s) / ("*." + extension)).string();
          }
          break;
        case OptionType::Pattern:
          if (auto* s = std::get_if<std::string>(&o.Value)) pattern = *s;
          break;
        case OptionType::PackageList:
          if (auto* f = std::get_if<PackageListFunc>(&o.Value); f && *f) list = *f;
          break;
      }
    }
  }
  if (!lang) {
    info("[i18n] Not special language, default using %s (%s)", DefaultLang().Name, DefaultLang().Tag.String());
    lang = DefaultLang();
  }
  {
    std::lock_guard l(m.mu);
    m.requested = lang;
  }
  info("[i18n] InitI18n started");
  info("[i18n] Registered unmarshal func for %s", extension);

  core::Result<std::vector<Lang>> langs =
      list ? list(opts) : PackageListByPatternFunc(std::vector<Option>{{OptionType::Pattern, pattern}});
  if (!langs) {
    const auto e = core::Errorf("[i18n] PackageList error: %v", langs.error());
    error("%s", e.Message());
    return core::Fail(e);
  }
  if (langs->empty()) {
    error("[i18n] Cannot load any language");
    return core::Fail(std::string("[i18n] Cannot load any language"));
  }
  // The requested language, else the default one, else the first on offer: every lookup after
  // the start needs a language.
  const auto find = [&](const Tag& tag) {
    return std::find_if(langs->begin(), langs->end(), [&](const Lang& x) { return x.Tag == tag; });
  };
  // With en and zh-Hans listed, a request for de ends at en. The iterator stays valid because
  // langs is copied into m.loaded, not moved.
  auto use = find(lang->Tag);
  if (use == langs->end()) {
    use = find(DefaultLang().Tag);
    if (use == langs->end()) use = langs->begin();
    info("[i18n] no file for language %s, using %s", lang->Tag.String(), use->FullName());
  }
  {
    std::lock_guard l(m.mu);
    m.loaded = *langs;
    // The language chosen here stays the fallback until another start, since loads copy the bundle
    // with its default. The decoder must be registered before UseLanguage reads the file.
    auto bundle = std::make_shared<Bundle>(use->Tag);
    bundle->RegisterUnmarshalFunc(extension, decoder);
    m.bundle = std::move(bundle);
  }
  if (auto st = UseLanguage(*use); !st) return st;
  info("[i18n] InitI18n finished");
  return {};
}

core::Status LoadLanguage(const Lang& lang) {
  auto& m = module();
  core::Status st;
  {
    // Held from the copy to the replacement, so two loads at once cannot lose each other's
    // messages. The decoder thus runs under mu and must not call functions that lock it.
    std::lock_guard l(m.mu);
    if (!m.bundle) {
      st = core::Fail(std::string("the localisation has not started"));
    } else {
      // Copies shared pointers to the languages, not their messages. Lookups go on with the old
      // bundle, and a failed load drops next with whatever it had taken in.
      auto next = std::make_shared<Bundle>(*m.bundle);
      st = lang.Data ? next->ParseMessageFileBytes(*lang.Data, lang.FileName) : next->LoadMessageFile(lang.FileName);
      if (st) m.bundle = std::move(next);
    }
  }
  if (!st) error("[i18n] Load language file \"%s\" error: %v", lang.FullName(), st.error());
  return st;
}

namespace {

void makeCurrent(const Lang& lang) {
  auto& m = module();
  std::lock_guard l(m.mu);
  // Tag and bundle go out as one object, so a lookup cannot pair the new tag with the old bundle.
  m.localizer.store(std::make_shared<const Localizer>(Localizer{lang.Tag, m.bundle}));
  m.current = lang;
}

}  // namespace

core::Status UseLanguage(const Lang& lang) {
  {
    std::lock_guard l(module().mu);
    // Recorded ahead of the load, unlike in SwitchLanguage, where a failed load leaves the current
    // language as it was.
    module().current = lang;
  }
  if (auto st = LoadLanguage(lang); !st) return st;
  makeCurrent(lang);
  info("[i18n] Used language %s", lang.FullName());
  return {};
}

core::Status SwitchLanguage(const Lang& lang) {
  if (auto st = LoadLanguage(lang); !st) return st;
  // Comes before the callbacks, so that the texts they look up are in the new language.
  makeCurrent(lang);
  info("[i18n] switched to new language: %s", lang.FullName());
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard l(module().callbackMu);
    // Copied in order of registration and called after the lock is released. A callback may thus
    // register another, which first runs at the next switch.
    for (const auto& [id, cb] : module().callbacks) {
      if (cb.Callback) calls.push_back(cb.Callback);
    }
  }
  for (const auto& fn : calls) fn();
  return {};
}

std::string Localize(std::string_view defaultText, std::string_view id, const TemplateData* data, int pluralCount) {
  // Holds a reference for the whole call, so a switch on another thread cannot free the bundle in
  // use.
  const auto loc = module().localizer.load();
  if (!loc) {
    error("[i18n] i18n error: %v", core::Error("no language in use"));
    return std::string(defaultText);
  }
  auto text = loc->bundle->Localize(loc->tag, id, data, pluralCount);
  if (!text) {
    error("[i18n] i18n error: %v", text.error());
    return std::string(defaultText);
  }
  return std::move(*text);
}

std::string TCData(std::string_view defaultText, std::string_view id, const Data* data) {
  return data ? Localize(defaultText, id, &data->Data, data->PluralCount) : Localize(defaultText, id, nullptr, 0);
}

std::string GetI18nFormatted(const I18nConfig& config) {
  // With an empty default, a failed lookup leaves just what Format adds, such as "!" alone.
  std::string text = TCData("", config.Id, config.Data.get());
  if (config.Format.empty()) return text;
  // Without "%s" the format is plain text and other percent signs stay: "Quit" and " 5%" give
  // "Quit 5%".
  if (config.Format.find("%s") == std::string::npos) return text + config.Format;
  return core::Sprintf(config.Format, text);
}

void AddSwitchCallback(const CallbackData& cb) {
  auto& m = module();
  bool duplicate = false;
  {
    std::lock_guard l(m.callbackMu);
    if (const auto it = m.callbacks.find(cb.CallbackId); it != m.callbacks.end()) {
      duplicate = !it->second.notOrigin;
    } else {
      // Stored under the next counter value, not under CallbackId, so several callbacks with id 0
      // live side by side.
      m.callbacks[++m.callbackCounter] = cb;
      return;
    }
  }
  if (duplicate) error("[i18n] cannot add duplicated callback");
}

// Registered before this returns, so that a switch right after it already runs the callback.
void AddSwitchCallbackDo(const CallbackData& cb) {
  AddSwitchCallback(cb);
  if (cb.Callback) cb.Callback();
}

std::vector<Lang> LoadedLanguages() {
  std::lock_guard l(module().mu);
  // A copy of what the start listed, whether or not a language's messages have been loaded.
  return module().loaded;
}

std::optional<Lang> CurrentLanguage() {
  std::lock_guard l(module().mu);
  return module().current;
}

}  // namespace tray::i18n
