// The keys every outbound adapter and every proxy group accepts, embedded in their option
// records: `tfo`, `interface-name`, `routing-mark`, `ip-version` (all optional).
#pragma once

#include <cstdint>
#include <string>

#include "core/common/structure/structure.hpp"

namespace core::adapter::outbound {

struct BasicOption {
  bool TFO = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  std::string IPVersion;  // "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"
};
STRUCTURE_FIELDS(BasicOption, Field("tfo,omitempty", &BasicOption::TFO),
                 Field("interface-name,omitempty", &BasicOption::Interface),
                 Field("routing-mark,omitempty", &BasicOption::RoutingMark),
                 Field("ip-version,omitempty", &BasicOption::IPVersion));

}  // namespace core::adapter::outbound
