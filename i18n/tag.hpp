// BCP 47 language tags in their canonical form ("zh-hans" reads as "zh-Hans").
//
//   auto t = Tag::Parse("ZH-hant");               // t->String() == "zh-Hant"
//   auto first = Tag::ParseAcceptLanguage("fr-CH, fr;q=0.9, en;q=0.8");   // fr-CH
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace tray::i18n {

class Tag {
 public:
  Tag() = default;  // the undetermined language, "und"
  // A well-formed tag, canonicalised; anything else fails with "language: tag is not
  // well-formed".
  static core::Result<Tag> Parse(std::string_view text);
  // The first tag of a language list in the form of an Accept-Language header.
  static core::Result<Tag> ParseAcceptLanguage(std::string_view list);

  const std::string& String() const { return text_; }
  // The language subtag ("zh") and the script ("Hant", or empty).
  std::string Language() const;
  std::string Script() const;

  friend bool operator==(const Tag&, const Tag&) = default;

 private:
  explicit Tag(std::string text) : text_(std::move(text)) {}
  std::string text_ = "und";
};

}  // namespace tray::i18n
