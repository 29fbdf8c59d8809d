// What a proxy provider's content turns into: the schema of a `proxy-providers` entry, and
// the content parser that reads a downloaded or local body (YAML with a `proxies` list, or
// share links, optionally base64 as a whole), filters it and builds its proxies.
//
//   auto filters = compileFilters("HK`SG", "expired", "vmess|ss");   // Result<proxyFilters>
//   auto parse = proxiesParseAndFilter(*filters);
//   auto proxies = parse(body);   // Result<std::vector<ProxyPtr>>
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/regexp/regexp.hpp"
#include "core/common/structure/structure.hpp"
#include "core/common/value/value.hpp"
#include "core/constant/adapters.hpp"

namespace core::adapter::provider {

struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int64_t Interval = 0;  // seconds
  bool Lazy = true;
};
STRUCTURE_FIELDS(healthCheckSchema, Field("enable,omitempty", &healthCheckSchema::Enable),
                 Field("url,omitempty", &healthCheckSchema::URL),
                 Field("interval,omitempty", &healthCheckSchema::Interval),
                 Field("lazy,omitempty", &healthCheckSchema::Lazy));

struct proxyProviderSchema {
  std::string Type;  // "file" or "http"
  std::string Path;
  std::string URL;
  int64_t Interval = 0;  // seconds
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  healthCheckSchema HealthCheck;
};
STRUCTURE_FIELDS(proxyProviderSchema, Field("type", &proxyProviderSchema::Type),
                 Field("path", &proxyProviderSchema::Path), Field("url,omitempty", &proxyProviderSchema::URL),
                 Field("interval,omitempty", &proxyProviderSchema::Interval),
                 Field("filter,omitempty", &proxyProviderSchema::Filter),
                 Field("exclude-filter,omitempty", &proxyProviderSchema::ExcludeFilter),
                 Field("exclude-type,omitempty", &proxyProviderSchema::ExcludeType),
                 Field("health-check,omitempty", &proxyProviderSchema::HealthCheck));

// Decodes an entry (health-check lazy preset to true); the decoder's error as it is.
Result<proxyProviderSchema> decodeProviderSchema(const common::value::Mapping& mapping);

// The compiled filters of a provider.
struct proxyFilters {
  std::string filter;
  std::string excludeFilter;
  std::optional<std::vector<std::string>> excludeType;  // pieces of the "|" list
  std::vector<common::regexp::Regexp> filterRegs;       // one per "`" piece (at least one)
  common::regexp::Regexp excludeFilterReg;
};
// Fails with "invalid excludeFilter regex: %w" or "invalid filter regex: %w".
Result<proxyFilters> compileFilters(std::string_view filter, std::string_view excludeFilter,
                                    std::string_view excludeType);

// Builds one proxy from its mapping.
using ProxyParser = std::function<Result<constant::ProxyPtr>(const common::value::Mapping&)>;
// The content parser: bytes to the filtered proxies, filter by filter, content order within
// each. Fails with "file must have a `proxies` field", "proxy %d error: %w", "doesn't match
// any proxy, please check your filter", "file doesn't have any proxy", or, for content that is
// neither YAML nor share links, "%s, %w" with both errors. parse defaults to ParseProxy.
std::function<Result<std::vector<constant::ProxyPtr>>(std::string_view)> proxiesParseAndFilter(proxyFilters filters,
                                                                                               ProxyParser parse = {});

}  // namespace core::adapter::provider
