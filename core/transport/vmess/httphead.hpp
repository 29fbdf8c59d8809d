// Pieces of HTTP/1.1 heads shared by the WebSocket handshake and the HTTP camouflage.
#pragma once

#include <string>
#include <string_view>

#include "core/common/net/bufio.hpp"
#include "core/component/http/head.hpp"

namespace core::transport::vmess {

// One line of a head without its line end (CR LF or LF). Fails with the stream's error, or
// with "bufio: buffer full" once a line outgrows the reader's buffer.
common::task::Task<Result<std::string>> ReadHeadLine(common::net::BufferedReader& r);

// Reads and drops a whole head: the status line and header lines up to the empty line, at
// most kMaxHead bytes ("http: response head too long" beyond).
inline constexpr size_t kMaxHead = 64 * 1024;
common::task::Task<Status> SkipHead(common::net::BufferedReader& r);

// False for text that would end a header line early (CR, LF, NUL).
bool ValidHeaderText(std::string_view s);

}  // namespace core::transport::vmess
