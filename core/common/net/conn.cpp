#include "core/common/net/conn.hpp"

#include <algorithm>
#include <array>

namespace core::common::net {

Task<Status> ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c.Read(buf.subspan(got));
    if (!n) {
      // An end of stream before the first byte is a plain EOF, later it cuts a record short.
      if (n.error() == errors::ErrEOF && got > 0) co_return Fail(errors::ErrUnexpectedEOF);
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Status{};
}

Task<Status> Discard(Conn& c, size_t n) {
  std::array<uint8_t, 512> sink;
  while (n > 0) {
    const size_t step = std::min(n, sink.size());
    if (auto st = co_await ReadFull(c, std::span(sink).first(step)); !st) co_return st;
    n -= step;
  }
  co_return Status{};
}

}  // namespace core::common::net
