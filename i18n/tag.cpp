/*
 * Canonicalises language tags with ICU and reads the language and script back by parsing the
 * stored text again. Input that ICU rejects, or that comes out empty, ends in the same sentinel
 * error.
 */
#include "i18n/tag.hpp"

#include <unicode/locid.h>

namespace tray::i18n {

namespace {

const core::Error ErrNotWellFormed = core::Error::Sentinel("language: tag is not well-formed");

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

icu::Locale locale(const std::string& tag) {
  UErrorCode st = U_ZERO_ERROR;
  return icu::Locale::forLanguageTag(tag, st);
}

}  // namespace

core::Result<Tag> Tag::Parse(std::string_view text) {
  if (text.empty()) return core::Fail(ErrNotWellFormed);
  UErrorCode st = U_ZERO_ERROR;
  const icu::Locale loc = icu::Locale::forLanguageTag(text, st);
  if (U_FAILURE(st) || loc.isBogus()) return core::Fail(ErrNotWellFormed);
  st = U_ZERO_ERROR;
  std::string canonical = loc.toLanguageTag<std::string>(st);
  if (U_FAILURE(st) || canonical.empty()) return core::Fail(ErrNotWellFormed);
  return Tag(std::move(canonical));
}

// Cuts at the first comma, then at the first semicolon, so "fr-CH;q=0.5, en" gives "fr-CH".
// Position alone decides, the q weights are not compared, and an empty first entry fails in Parse.
core::Result<Tag> Tag::ParseAcceptLanguage(std::string_view list) {
  const std::string_view entry = list.substr(0, list.find(','));
  return Parse(trim(entry.substr(0, entry.find(';'))));
}

std::string Tag::Language() const { return locale(text_).getLanguage(); }
std::string Tag::Script() const { return locale(text_).getScript(); }

}  // namespace tray::i18n
