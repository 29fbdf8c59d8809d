/*
 * Loads translated messages from files and turns a message id, a language and a count into
 * finished text. Loading takes the language and the decoder from the file's name, decodes into a
 * scratch set, and swaps a new language entry into the bundle only when decoding succeeded. Lookup
 * picks the nearest loaded language, falls back to the default one for ids it lacks, chooses the
 * plural form with ICU's rules and fills in the template. Decoders must be registered before the
 * files that need them are parsed.
 */
#include "i18n/bundle.hpp"

#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <filesystem>
#include <fstream>
#include <toml++/toml.h>

#include "core/common/format/format.hpp"

namespace tray::i18n {

// A null pointer inside means ICU had no rules for the language; Localize then uses the "other"
// form.
struct Bundle::PluralRules {
  std::unique_ptr<icu::PluralRules> rules;
};

namespace {

// These are the keywords ICU's plural rules return, so a form stored under one of them can be
// found directly by Localize.
constexpr std::string_view kForms[] = {"zero", "one", "two", "few", "many", "other"};

bool isForm(std::string_view key) {
  for (auto f : kForms) {
    if (f == key) return true;
  }
  return false;
}

// Flattens nested tables into dotted ids: quit = "Quit" under [menu] becomes "menu.quit" with the
// single form "other". Entries decoded before an error stay in out.
core::Status decodeTable(const toml::table& table, const std::string& prefix, Messages& out) {
  for (const auto& [key, node] : table) {
    const std::string id = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    if (const auto* text = node.as_string()) {
      out[id].forms["other"] = text->get();
      continue;
    }
    const auto* inner = node.as_table();
    if (!inner) return core::Fail(core::Sprintf("message %q is neither a text nor a table", id));
    bool message = false;
    for (const auto& [k, v] : *inner) {
      // One such key makes the whole table a message, so a group of messages cannot have a child
      // named "other" or "description".
      if (isForm(k.str()) || k.str() == "description" || k.str() == "hash") message = true;
    }
    if (!message) {
      if (auto st = decodeTable(*inner, id, out); !st) return st;
      continue;
    }
    Message m;
    for (const auto& [k, v] : *inner) {
      if (!isForm(k.str())) continue;
      const auto* t = v.as_string();
      if (!t) return core::Fail(core::Sprintf("message %q: form %q is not a text", id, k.str()));
      m.forms[std::string(k.str())] = t->get();
    }
    out[id] = std::move(m);
  }
  return {};
}

// The language a file's name gives: "dir/zh-Hans.lang" -> zh-Hans, "active.en.toml" -> en.
core::Result<Tag> tagOfPath(std::string_view path, std::string& extension) {
  std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.rfind('.');
  extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (dot != std::string::npos) name.resize(dot);
  if (const size_t inner = name.rfind('.'); inner != std::string::npos) name = name.substr(inner + 1);
  auto tag = Tag::Parse(name);
  if (!tag) return core::Fail(core::Sprintf("no language found in %q", path));
  return tag;
}

}  // namespace

core::Status DecodeToml(std::string_view bytes, Messages& out) {
  try {
    const toml::table table = toml::parse(bytes);
    return decodeTable(table, "", out);
  } catch (const toml::parse_error& e) {
    return core::Fail(core::Sprintf("toml: line %d: %s", static_cast<int>(e.source().begin.line), e.description()));
  }
}

// The extension is given without its dot, as in "toml"; registering it again replaces the earlier
// decoder.
void Bundle::RegisterUnmarshalFunc(std::string extension, UnmarshalFunc fn) {
  decoders_[std::move(extension)] = std::move(fn);
}

core::Status Bundle::ParseMessageFileBytes(std::string_view bytes, std::string_view path) {
  std::string extension;
  auto tag = tagOfPath(path, extension);
  if (!tag) return core::Fail(tag.error());
  const auto decoder = decoders_.find(extension);
  if (decoder == decoders_.end() || !decoder->second) {
    return core::Fail(core::Sprintf("no unmarshaler registered for %s", extension));
  }
  auto lang = std::make_shared<Language>();
  // Starts from a copy, so a file that fails to decode leaves the loaded language as it was.
  if (const auto it = languages_.find(tag->String()); it != languages_.end()) lang->messages = it->second->messages;
  Messages fresh;
  if (auto st = decoder->second(bytes, fresh); !st) return st;
  // A repeated id replaces the whole message: if the earlier one had "one" and "other" and the new
  // one only "other", "one" is gone.
  for (auto& [id, m] : fresh) lang->messages[id] = std::move(m);
  UErrorCode st = U_ZERO_ERROR;
  auto rules = std::make_shared<PluralRules>();
  rules->rules.reset(icu::PluralRules::forLocale(icu::Locale::forLanguageTag(tag->String(), st), st));
  if (U_FAILURE(st)) rules->rules.reset();
  lang->rules = std::move(rules);
  languages_[tag->String()] = std::move(lang);
  return {};
}

core::Status Bundle::LoadMessageFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Sprintf("open %s: no such file or directory", path));
  // One byte over the limit tells a file that is too large from one that just fits, without
  // reading the rest.
  std::string bytes(kMaxFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return core::Fail(core::Sprintf("read %s: input/output error", path));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxFileBytes) return core::Fail(core::Sprintf("%s: larger than %d bytes", path, kMaxFileBytes));
  return ParseMessageFileBytes(bytes, path);
}

// Tries the exact tag, then the same language and script, then the same language without a script;
// en-GB can thus get en-US. Null when nothing fits.
const Bundle::Language* Bundle::closest(const Tag& tag) const {
  if (const auto it = languages_.find(tag.String()); it != languages_.end()) return it->second.get();
  const std::string language = tag.Language();
  const std::string script = tag.Script();
  const Language* sameLanguage = nullptr;
  for (const auto& [text, lang] : languages_) {
    const Tag t = *Tag::Parse(text);
    if (t.Language() != language) continue;
    if (t.Script() == script) return lang.get();
    if (!sameLanguage && t.Script().empty()) sameLanguage = lang.get();
  }
  return sameLanguage;
}

core::Result<std::string> Bundle::Localize(const Tag& tag, std::string_view id, const TemplateData* data,
                                           int pluralCount) const {
  const Language* lang = closest(tag);
  const Message* m = nullptr;
  if (lang) {
    if (const auto it = lang->messages.find(id); it != lang->messages.end()) m = &it->second;
  }
  if (!m) {
    // lang moves along with the message, so the plural form follows the rules of the language the
    // text is written in.
    lang = closest(default_);
    if (lang) {
      if (const auto it = lang->messages.find(id); it != lang->messages.end()) m = &it->second;
    }
  }
  if (!m) return core::Fail(core::Sprintf("message %q not found in language %q", id, tag.String()));
  std::string form = "other";
  if (lang->rules && lang->rules->rules) {
    // toUTF8String appends, so the preset "other" has to go first. In English a count of 1 gives
    // "one" and 5 gives "other".
    form.clear();
    lang->rules->rules->select(static_cast<int32_t>(pluralCount)).toUTF8String(form);
  }
  auto text = m->forms.find(form);
  // A language file that gives only some plural forms falls back to "other".
  if (text == m->forms.end()) text = m->forms.find("other");
  if (text == m->forms.end()) return core::Fail(core::Sprintf("message %q has no form %q", id, form));
  return ExecuteTemplate(text->second, data);
}

}  // namespace tray::i18n
