// HTTP/1.1 heads on a buffered stream: read by whole buffers (never a byte at a time), with a
// length bound, and written from a parsed message.
//
//   auto head = co_await ReadHead(*bc, 64 * 1024);    // "GET / HTTP/1.1\r\n...\r\n\r\n"
//   auto line = co_await ReadLine(*bc, 4096);         // "1f;ext=1\r\n"
//   std::string text = SerializeHead(response);       // status line, fields, empty line
#pragma once

#include <string>

#include <boost/beast/http/message.hpp>

#include "core/common/format/format.hpp"
#include "core/common/net/bufferedconn.hpp"

namespace core::component::http {

using common::task::Task;

// A head or line longer than the caller's bound.
extern const Error ErrHeadTooLarge;  // "http: head too large"

// The bytes up to and including the empty line that ends a head (CRLF CRLF, or bare LF LF).
// Empty lines in front of it are skipped. Fails with the stream's error when it ends or times
// out first, with ErrHeadTooLarge past limit bytes. Bytes after the head stay in c's buffer.
Task<Result<std::string>> ReadHead(common::net::BufferedConn& c, size_t limit);
// One line with its CRLF (or bare LF), at most limit bytes (ErrHeadTooLarge beyond).
Task<Result<std::string>> ReadLine(common::net::BufferedConn& c, size_t limit);
// Whether ReadHead had taken any byte of a head when it failed: a client that sent part of a
// request is answered, one that sent nothing is let go quietly.
bool HeadStarted(const Error& e);

// The head of m as it goes on the wire: start line, each field as written, the empty line.
template <bool isRequest, class Fields>
std::string SerializeHead(const boost::beast::http::header<isRequest, Fields>& m) {
  std::string out;
  if constexpr (isRequest) {
    out = common::format::Sprintf("%s %s HTTP/%d.%d\r\n", std::string(m.method_string()), std::string(m.target()),
                                  m.version() / 10, m.version() % 10);
  } else {
    out = common::format::Sprintf("HTTP/%d.%d %03d %s\r\n", m.version() / 10, m.version() % 10, m.result_int(),
                                  std::string(m.reason()));
  }
  for (const auto& f : m) {
    out.append(f.name_string().data(), f.name_string().size());
    out += ": ";
    out.append(f.value().data(), f.value().size());
    out += "\r\n";
  }
  return out + "\r\n";
}

}  // namespace core::component::http
