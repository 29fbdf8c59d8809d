// HTTP/1.1 heads on a buffered stream: read by whole buffers (never a byte at a time), with a
// length bound, and written from a parsed message.
//
//   auto head = co_await ReadHead(*bc, 64 * 1024);    // "GET / HTTP/1.1\r\n...\r\n\r\n"
//   auto line = co_await ReadLine(*bc, 4096);         // "1f;ext=1\r\n"
//   std::string text = WriteHead("HTTP/1.1 100 Continue", {});   // start line, fields, empty line
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/net/bufferedconn.hpp"

namespace core::component::http {

using common::task::Task;

// A head or line longer than the caller's bound.
extern const Error ErrHeadTooLarge;  // "http: head too large"

// The bytes up to and including the empty line that ends a head (CRLF CRLF, or bare LF LF).
// Empty lines in front of it are skipped. Fails with the stream's error when it ends or times
// out first, with ErrHeadTooLarge past limit bytes. Bytes after the head stay in c's buffer.
Task<Result<std::string>> ReadHead(common::net::BufferedReader& r, size_t limit);
inline Task<Result<std::string>> ReadHead(common::net::BufferedConn& c, size_t limit) {
  return ReadHead(c.Reader(), limit);
}
// One line with its CRLF (or bare LF), at most limit bytes (ErrHeadTooLarge beyond).
Task<Result<std::string>> ReadLine(common::net::BufferedReader& r, size_t limit);
inline Task<Result<std::string>> ReadLine(common::net::BufferedConn& c, size_t limit) {
  return ReadLine(c.Reader(), limit);
}
// Whether ReadHead had taken any byte of a head when it failed: a client that sent part of a
// request is answered, one that sent nothing is let go quietly.
bool HeadStarted(const Error& e);

// A head from its start line ("GET / HTTP/1.1", "HTTP/1.1 200 OK") and fields, in order.
std::string WriteHead(std::string_view startLine, const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace core::component::http
