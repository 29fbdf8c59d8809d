// The option record of one `proxy-groups` entry, filled by the option decoder (tag "group").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/adapter/outbound/basic_option.hpp"
#include "core/common/structure/structure.hpp"

namespace core::adapter::outboundgroup {

struct GroupCommonOption {
  outbound::BasicOption Basic;  // only interface-name and routing-mark take effect on groups
  std::string Name;
  std::string Type;  // "select", "url-test", "fallback", "load-balance", "relay"
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;  // seconds
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
};
STRUCTURE_FIELDS(GroupCommonOption, Embed(&GroupCommonOption::Basic), Field("name", &GroupCommonOption::Name),
                 Field("type", &GroupCommonOption::Type), Field("proxies,omitempty", &GroupCommonOption::Proxies),
                 Field("use,omitempty", &GroupCommonOption::Use), Field("url,omitempty", &GroupCommonOption::URL),
                 Field("interval,omitempty", &GroupCommonOption::Interval),
                 Field("lazy,omitempty", &GroupCommonOption::Lazy),
                 Field("disable-udp,omitempty", &GroupCommonOption::DisableUDP),
                 Field("filter,omitempty", &GroupCommonOption::Filter),
                 Field("exclude-filter,omitempty", &GroupCommonOption::ExcludeFilter),
                 Field("exclude-type,omitempty", &GroupCommonOption::ExcludeType));

}  // namespace core::adapter::outboundgroup
