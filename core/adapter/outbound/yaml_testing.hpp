// Proxy entries written as YAML text, for the adapter tests.
//
//   auto entry = yaml("type: socks5\nname: p\nserver: 127.0.0.1\nport: 1080\n");
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/common/value/yaml.hpp"

namespace core::adapter::outbound {

// The mapping text holds; a failed expectation and an empty mapping for anything else.
inline common::value::Mapping yaml(const std::string& text) {
  auto v = common::value::FromYamlText(text);
  EXPECT_TRUE(v && v->IsMapping()) << text;
  return v && v->IsMapping() ? v->AsMapping() : common::value::Mapping{};
}

}  // namespace core::adapter::outbound
