// Base64 (RFC 4648) in the four forms the core reads: the standard and the URL-safe alphabet,
// each with or without "=" padding. Decoders skip carriage returns and line feeds.
//
//   auto bytes = base64::Decode(text, base64::StdEncoding);      // Result<std::string>
//   std::string text = base64::Encode(bytes, base64::RawURLEncoding);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::common::base64 {

struct Encoding {
  bool urlAlphabet;  // "-" and "_" in place of "+" and "/"
  bool padded;       // groups are completed with "="
};

inline constexpr Encoding StdEncoding{false, true};
inline constexpr Encoding RawStdEncoding{false, false};
inline constexpr Encoding URLEncoding{true, true};
inline constexpr Encoding RawURLEncoding{true, false};

std::string Encode(std::string_view data, Encoding enc);

// The decoded bytes, or the fault ("illegal base64 data at input byte %d").
Result<std::string> Decode(std::string_view text, Encoding enc);

}  // namespace core::common::base64
