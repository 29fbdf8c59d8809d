/*
 * Builds the table of languages on offer and starts the localisation with it. initI18n calls
 * startI18n, which turns the setting into a requested tag and passes a callback to the i18n start.
 * That callback runs listLanguages, which merges the outside files into the carried ones by tag.
 * The settings have to be loaded beforehand, because the language is read from them and an invalid
 * value is replaced there.
 */
#include "app/bridge/start/second/lang.hpp"

#include <cstdlib>
#include <filesystem>

#include "config/config.hpp"
#include "log/log.hpp"
#include "log/writer.hpp"
#include "static/languages.hpp"
#include "util/common/path.hpp"
#include "util/file/file.hpp"

namespace tray::app::bridge::start::second {

namespace fs = std::filesystem;

core::Result<std::vector<i18n::Lang>> listLanguages(const std::string& langDir) {
  std::vector<i18n::Lang> table;
  for (const auto& f : static_::LoadEmbedLanguages()) {
    auto lang = i18n::ReadLangFromBytes(f.bytes, f.path);
    // A carried file that cannot be read as a language is left out; it does not fail the list.
    if (!lang) continue;
    // FileName is here a path inside the program, so the bytes stay with the entry.
    lang->Data = f.bytes;
    log::Infoln("[i18n] Found embed language: %s", lang->FullName());
    table.push_back(std::move(*lang));
  }
  log::Infoln("[i18n] Found %d embed language(s)", table.size());

  const std::vector<i18n::Option> opts = {
      {i18n::OptionType::Pattern, (fs::path(langDir) / "*.lang").string()},
  };
  auto external = i18n::PackageListByPatternFunc(opts);
  if (!external) return core::Fail(external.error());
  auto unlocked = util::file::IsExists((fs::path(langDir) / ".unlock").string());
  if (!unlocked) return core::Fail(unlocked.error());
  if (*unlocked) log::Warnln("[i18n] external language override permission is unlocked");

  for (auto& lang : *external) {
    // Entries are matched by tag, not by name. The table grows during the loop, so a second
    // outside file with the tag of an earlier one conflicts too: the later wins when unlocked, the
    // earlier otherwise. A replacement takes over the old entry's place, which keeps the order.
    const auto same = std::find_if(table.begin(), table.end(), [&](const i18n::Lang& l) { return l.Tag == lang.Tag; });
    if (same == table.end()) {
      table.push_back(std::move(lang));
    } else if (*unlocked) {
      log::Warnln("[i18n] found external language conflicts with embed, overwritten: %s", lang.FullName());
      *same = std::move(lang);
    } else {
      log::Warnln("[i18n] found external language conflicts with embed, skipped: %s", lang.FullName());
    }
  }
  log::Infoln("[i18n] Found %d embed and external language(s)", table.size());
  return table;
}

core::Status startI18n() {
  i18n::Lang requested = i18n::DefaultLang();
  const auto setting = config::Get("lang");
  const std::string text =
      setting ? (setting->IsString() ? setting->AsString() : setting->Text()) : i18n::DefaultLang().Name;
  // A setting that is not text, such as a number, counts as invalid without being parsed.
  auto tag = setting && !setting->IsString() ? core::Result<i18n::Tag>(core::Fail(std::string("not a text")))
                                             : i18n::Tag::Parse(text);
  if (!tag) {
    log::Errorln("[i18n] language \"%s\" is invalid, will use default: %s (%s)", text, i18n::DefaultLang().Name,
                 i18n::DefaultLang().Tag.String());
    config::Set("lang", config::Value(i18n::DefaultLang().Tag.String()));
  } else {
    // Only the tag is known here. A valid tag that no language has, such as "de", stays in the
    // settings although English is then used.
    requested = i18n::Lang{.Name = "", .Tag = *tag, .FileName = "", .Data = std::nullopt};
  }
  const std::string langDir = (fs::path(util::common::ExeDir()) / "lang").string();
  // The options handed to the list callback are ignored, since listLanguages builds its own
  // pattern from langDir.
  return i18n::InitI18nWithAllFunc(
      requested, [](std::string_view s) { log::Infoln(s); }, [](std::string_view s) { log::Errorln(s); }, nullptr,
      [langDir](std::span<const i18n::Option>) { return listLanguages(langDir); });
}

void initI18n() {
  if (auto st = startI18n(); !st) {
    log::Errorln(st.error().Message());
    // The writer is stopped after the error is logged and before the exit, so the message still
    // gets written.
    log::StopWriter();
    std::exit(2);
  }
}

}  // namespace tray::app::bridge::start::second
