/*
 * Reads a response head line by line through the caller's buffered reader and consumes nothing
 * past the blank line, so the stream's first bytes stay there. It also holds the check for text
 * put into a request head.
 */
#include "core/transport/vmess/httphead.hpp"

#include <algorithm>

namespace core::transport::vmess {

common::task::Task<Result<std::string>> ReadHeadLine(common::net::BufferedReader& r) {
  for (;;) {
    auto waiting = r.BufferedBytes();
    auto nl = std::find(waiting.begin(), waiting.end(), uint8_t('\n'));
    if (nl != waiting.end()) {
      std::string line(waiting.begin(), nl);
      (void)co_await r.Discard(line.size() + 1);  // buffered already: it cannot fail
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    if (r.Buffered() >= common::net::BufferedReader::kSize) co_return Fail(common::net::ErrBufferFull);
    auto p = co_await r.Peek(r.Buffered() + 1);
    // An error counts only when no new byte came with it; otherwise the new bytes are searched
    // first.
    if (p.err && p.data.size() <= waiting.size()) co_return Fail(*p.err);
  }
}

common::task::Task<Status> SkipHead(common::net::BufferedReader& r) {
  size_t total = 0;
  for (bool first = true;; first = false) {
    auto line = co_await ReadHeadLine(r);
    if (!line) co_return Fail(line.error());
    total += line->size() + 2;
    if (total > kMaxHead) co_return Fail("http: response head too long");
    // An empty first line stands where the status line would be, so it does not end the head.
    if (line->empty() && !first) co_return Status{};
  }
}

bool ValidHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace core::transport::vmess
