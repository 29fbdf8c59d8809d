// Number texts: the lenient integer grammar that option fields accept, floats, and the
// float forms the core prints. Failures read `parsing "TEXT": invalid syntax` or
// `parsing "TEXT": value out of range`.
//
//   ParseInt("0x1bb", 16)   -> 443        ParseInt("08080", 64) -> invalid syntax (octal)
//   FormatFloatE(1.5, 64)   -> "1.5E+00"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::common::value {

// An optional sign, then decimal digits, or hexadecimal after 0x, octal after 0o or a bare
// leading 0, binary after 0b (prefix letters in either case); single underscores may stand
// between digits. The result must fit a signed integer of `bits` bits.
Result<int64_t> ParseInt(std::string_view text, int bits);
// The same without a sign, for an unsigned integer of `bits` bits.
Result<uint64_t> ParseUint(std::string_view text, int bits);
// A decimal or exponent floating-point text, "inf"/"infinity"/"nan" in any case, for a
// float of `bits` (32 or 64) bits.
Result<double> ParseFloat(std::string_view text, int bits);

// The number-parse errors, for callers that range-check numbers themselves.
Error ErrSyntax(std::string_view text);
Error ErrRange(std::string_view text);

// Shortest text that reads back exactly, in exponent form with a capital E and at least
// two exponent digits ("1.5E+00", "2.5E-01"), at the precision of a `bits`-bit float.
std::string FormatFloatE(double v, int bits);
// Shortest text that reads back exactly and still reads as a float in YAML: "1.5", "443.0",
// "1e+20", ".inf", "-.inf", ".nan".
std::string FormatFloatYaml(double v);

}  // namespace core::common::value
