#include "core/component/process/process.hpp"

#include <algorithm>
#include <cctype>

#include <boost/json/string.hpp>
#include <yaml-cpp/yaml.h>

#include "core/common/format/format.hpp"

namespace core::component::process {

const Error ErrInvalidNetwork = Error::Sentinel("invalid network");
const Error ErrNotFound = Error::Sentinel("process not found");

Status FindProcessMode::Set(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "always" && lower != "off" && lower != "strict") return Fail("invalid find process mode");
  mode_ = std::move(lower);
  return {};
}

Status FindProcessMode::UnmarshalYAML(const YAML::Node& node) {
  if (!node.IsScalar()) return Fail("cannot unmarshal a non-scalar value into a find process mode");
  return Set(node.Scalar());
}

Status FindProcessMode::UnmarshalJSON(const boost::json::value& value) {
  const auto* s = value.if_string();
  if (!s)
    return Fail(
        Errorf("cannot unmarshal %s into a find process mode", std::string_view(boost::json::to_string(value.kind()))));
  return Set(std::string_view(*s));
}

Result<ProcessOwner> FindProcessName(std::string_view network, const std::optional<net::IP>& srcIP, uint16_t srcPort) {
  return findProcessName(network, srcIP, srcPort);
}

}  // namespace core::component::process
