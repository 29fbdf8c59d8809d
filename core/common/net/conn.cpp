#include "core/common/net/conn.hpp"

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

}  // namespace core::common::net
