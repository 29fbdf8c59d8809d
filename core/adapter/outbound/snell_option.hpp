// The option record of a "snell" proxy entry (tag "proxy"). `obfs-opts` stays a mapping of
// plain values, decoded later with the simple-obfs record (tag "obfs").
#pragma once

#include <cstdint>
#include <string>

#include "core/adapter/outbound/basic_option.hpp"
#include "core/common/value/value.hpp"

namespace core::adapter::outbound {

struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  std::string Psk;
  bool UDP = false;
  int32_t Version = 0;  // 1, 2 or 3; 0 means 1
  common::value::Mapping ObfsOpts;
};
STRUCTURE_FIELDS(SnellOption, Embed(&SnellOption::Basic), Field("name", &SnellOption::Name),
                 Field("server", &SnellOption::Server), Field("port", &SnellOption::Port),
                 Field("psk", &SnellOption::Psk), Field("udp,omitempty", &SnellOption::UDP),
                 Field("version,omitempty", &SnellOption::Version),
                 Field("obfs-opts,omitempty", &SnellOption::ObfsOpts));

}  // namespace core::adapter::outbound
