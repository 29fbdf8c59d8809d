// Fake addresses as numbers, so that handing out is an increment on the full 32 or 128 bits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/net/addr.hpp"

namespace core::component::fakeip {

struct Addr {
  bool v6 = false;
  unsigned __int128 v = 0;

  static Addr From(const common::net::IP& ip);
  // 4 bytes (IPv4) or 16 bytes (IPv6), network byte order; anything else is none.
  static std::optional<Addr> FromBytes(std::string_view b);
  common::net::IP ToIP() const;
  std::string Bytes() const;
  int Width() const { return v6 ? 128 : 32; }
  unsigned __int128 Max() const { return v6 ? ~static_cast<unsigned __int128>(0) : 0xffffffffu; }

  friend bool operator==(const Addr&, const Addr&) = default;
};

}  // namespace core::component::fakeip
