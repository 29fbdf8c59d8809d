// The value tree to and from YAML (yaml-cpp's node tree). Plain scalars are typed by the
// YAML 1.2 core schema (null, booleans, decimal/0x/0o integers, floats with .inf and .nan);
// quoted and block scalars stay text; "<<" merges mappings; a key defined twice in one
// mapping is an error.
//
//   auto v = value::FromYamlText("a: 0x1f\nb: '0x1f'\n");   // a is the integer 31, b text
//   std::string text = value::ToYamlText(*v);
#pragma once

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "core/common/errors/errors.hpp"
#include "core/common/value/value.hpp"

namespace core::common::value {

Result<Value> FromYaml(const YAML::Node& node);
// Parses one document; an empty text is null.
Result<Value> FromYamlText(std::string_view text);

// A node tree; texts that would read back as another kind carry the str tag.
YAML::Node ToYaml(const Value& v);
// Block style by default (flow style on request); texts that would read back as another
// kind are quoted, so the text reads back to an equal value.
std::string ToYamlText(const Value& v, bool flow = false);

// How a plain (unquoted) scalar text reads under the core schema.
Value ResolvePlainScalar(std::string_view text);

}  // namespace core::common::value
