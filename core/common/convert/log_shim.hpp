// The converter's warnings. They go to standard error until the core log is in place; the
// texts are already the core log's printf-style ones.
#pragma once

#include <cstdio>
#include <string_view>

#include "core/common/format/format.hpp"

namespace core::common::convert::detail {

template <class... A>
void Warnln(std::string_view format, const A&... args) {
  std::fprintf(stderr, "[warning] %s\n", Sprintf(format, args...).c_str());
}

}  // namespace core::common::convert::detail
