// UUIDs: parsing the usual text forms, random (version 4), time-ordered (version 6) and
// name-based SHA-1 (version 5) generation.
//
//   auto id = NewV4();                      // Result<UUID>; fails only without a random source
//   auto u = FromString("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}");
//   NewV5(Nil, "name").String() == "....-5...-...."
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::common::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // The canonical lower-case 8-4-4-4-12 text.
  std::string String() const;
  // The version field (the high nibble of byte 6).
  int Version() const { return bytes[6] >> 4; }
  bool IsNil() const;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// All sixteen bytes zero.
inline constexpr UUID Nil{};

// Reads 32 hexadecimal digits with or without the hyphens of the 8-4-4-4-12 form, either
// optionally in braces or behind the prefix "urn:uuid:".
Result<UUID> FromString(std::string_view text);

// A random UUID from the cryptographic random source.
Result<UUID> NewV4();
// A name-based UUID: SHA-1 of the namespace's bytes followed by the name.
UUID NewV5(const UUID& ns, std::string_view name);
// A time-ordered UUID: 100-nanosecond ticks since 1582-10-15 from the wall clock, most
// significant first, then random bits. Later calls in this process sort after earlier ones.
Result<UUID> NewV6();

}  // namespace core::common::uuid
