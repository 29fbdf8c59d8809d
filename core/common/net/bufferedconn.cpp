#include "core/common/net/bufferedconn.hpp"

namespace core::common::net {

BufferedConnPtr NewBufferedConn(ConnPtr c) {
  if (auto same = std::dynamic_pointer_cast<BufferedConn>(c)) return same;
  return std::make_shared<BufferedConn>(std::move(c));
}

}  // namespace core::common::net
