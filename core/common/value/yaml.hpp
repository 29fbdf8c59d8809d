// The value tree to and from YAML: read from libyaml's events, written through yaml-cpp.
// Plain scalars are typed by the YAML 1.2 core schema (null, booleans, decimal/0x/0o
// integers, floats with .inf and .nan); quoted and block scalars stay text; "<<" merges
// mappings; a key defined twice in one mapping is an error.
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

// The limits of reading outside text. A document (a profile, a provider or subscription
// body, a rule set) is at most kMaxDocumentBytes; collections nest at most kMaxNesting deep;
// aliases may add at most kAliasBase + kAliasFactor times the text's size in tree bytes (a
// node counts as its text plus a fixed overhead), never more than kAliasCeiling.
inline constexpr size_t kMaxDocumentBytes = size_t{32} << 20;
inline constexpr int kMaxNesting = 400;
inline constexpr size_t kAliasBase = size_t{4} << 20;
inline constexpr size_t kAliasFactor = 4;
inline constexpr size_t kAliasCeiling = size_t{32} << 20;

Result<Value> FromYaml(const YAML::Node& node);
// Parses one document; an empty text is null. The tree is built from the parser's events,
// so reading takes about the tree's size beside the text.
Result<Value> FromYamlText(std::string_view text);

// A node tree; texts that would read back as another kind carry the str tag.
YAML::Node ToYaml(const Value& v);
// Block style by default (flow style on request); texts that would read back as another
// kind are quoted, so the text reads back to an equal value.
std::string ToYamlText(const Value& v, bool flow = false);

// How a plain (unquoted) scalar text reads under the core schema.
Value ResolvePlainScalar(std::string_view text);

}  // namespace core::common::value
