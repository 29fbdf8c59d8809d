#include "core/common/utils/uuid.hpp"

namespace core::common::utils {
namespace {

// Written once, by reading the nil UUID's text, and only read afterwards.
const uuid::UUID& nilNamespace() {
  static const uuid::UUID ns = uuid::FromString("00000000-0000-0000-0000-000000000000").value();
  return ns;
}

}  // namespace

uuid::UUID UUIDMap(std::string_view text) {
  if (auto u = uuid::FromString(text)) return *u;
  return uuid::NewV5(nilNamespace(), text);
}

}  // namespace core::common::utils
