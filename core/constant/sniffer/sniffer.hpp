// Sniffers read a host name from a client's first bytes.
//
//   if (s->SupportPort(443)) if (auto host = s->SniffTCP(firstBytes)) m->SniffHost = *host;
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"
#include "core/common/utils/enumeration.hpp"
#include "core/constant/metadata.hpp"

namespace core::constant::sniffer {

struct TypeSpec {
  enum Value : int { TLS = 0, HTTP = 1 };
  static std::string_view Text(int v);
  friend std::string_view EnumText(Value v) { return Text(v); }
};
// The protocol a sniffer reads: "TLS", "HTTP"; anything else prints "Unknown".
using Type = common::utils::Enumeration<TypeSpec>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  // The host name in the client's first bytes, or why there is none.
  virtual Result<std::string> SniffTCP(std::span<const uint8_t> bytes) const = 0;
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<const Sniffer>;

}  // namespace core::constant::sniffer
