// The option record of an "ssr" proxy entry (tag "proxy").
#pragma once

#include <cstdint>
#include <string>

#include "core/adapter/outbound/basic_option.hpp"

namespace core::adapter::outbound {

// Input of NewShadowSocksR, which hands Basic, Name, Server, Port and UDP to the base adapter and
// uses the rest to choose and key the cipher, obfs and protocol.
struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string Password;
  // "none" selects the dummy cipher; any other value has to name a stream cipher, or construction
  // fails.
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
};
// This list, not the struct, pairs configuration keys with members, so a new member needs an entry
// here too.
STRUCTURE_FIELDS(ShadowSocksROption, Embed(&ShadowSocksROption::Basic), Field("name", &ShadowSocksROption::Name),
                 Field("server", &ShadowSocksROption::Server), Field("port", &ShadowSocksROption::Port),
                 Field("password", &ShadowSocksROption::Password), Field("cipher", &ShadowSocksROption::Cipher),
                 Field("obfs", &ShadowSocksROption::Obfs),
                 Field("obfs-param,omitempty", &ShadowSocksROption::ObfsParam),
                 Field("protocol", &ShadowSocksROption::Protocol),
                 Field("protocol-param,omitempty", &ShadowSocksROption::ProtocolParam),
                 Field("udp,omitempty", &ShadowSocksROption::UDP));

}  // namespace core::adapter::outbound
