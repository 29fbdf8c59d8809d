#include "core/common/utils/enumeration.hpp"

#include <boost/json/string.hpp>
#include <yaml-cpp/yaml.h>

namespace core::common::utils {

std::string JSONText(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  return {};
}

Result<std::string> YAMLText(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return std::string();
  try {
    return n.as<std::string>();
  } catch (const YAML::Exception& e) {
    // A sequence or a mapping where a text was expected: the reader's own words.
    return Fail(Error(e.what()));
  }
}

YAML::Node YAMLString(std::string_view s) { return YAML::Node(std::string(s)); }

}  // namespace core::common::utils
