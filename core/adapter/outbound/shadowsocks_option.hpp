// The option record of an "ss" proxy entry (tag "proxy"). `plugin-opts` stays a mapping of
// plain values; the chosen plugin decodes it with its own record (tag "obfs").
#pragma once

#include <cstdint>
#include <string>

#include "core/adapter/outbound/basic_option.hpp"
#include "core/common/value/value.hpp"

namespace core::adapter::outbound {

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;  // "obfs", "v2ray-plugin", "shadow-tls"; anything else: none
  common::value::Mapping PluginOpts;
  bool UDPOverTCP = false;
};
STRUCTURE_FIELDS(ShadowSocksOption, Embed(&ShadowSocksOption::Basic), Field("name", &ShadowSocksOption::Name),
                 Field("server", &ShadowSocksOption::Server), Field("port", &ShadowSocksOption::Port),
                 Field("password", &ShadowSocksOption::Password), Field("cipher", &ShadowSocksOption::Cipher),
                 Field("udp,omitempty", &ShadowSocksOption::UDP), Field("plugin,omitempty", &ShadowSocksOption::Plugin),
                 Field("plugin-opts,omitempty", &ShadowSocksOption::PluginOpts),
                 Field("udp-over-tcp,omitempty", &ShadowSocksOption::UDPOverTCP));

}  // namespace core::adapter::outbound
