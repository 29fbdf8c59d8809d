// The HTTP camouflage wrapper: the first write goes out as the body of an HTTP/1.1 GET
// request, the first read skips the head of the server's answer; the bytes pass unchanged
// after that.
//
//   auto c = StreamHTTPConn(tcp, {.Host = "a.test", .Path = {"/", "/video"}});
#pragma once

#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/component/http/http.hpp"

namespace core::transport::vmess {

namespace net = common::net;

struct HTTPConfig {
  std::string Method;  // kept for the callers; the request is always a GET
  std::string Host;
  std::vector<std::string> Path;    // one picked at random per connection ("/" when empty)
  component::http::Header Headers;  // one value of each picked at random; "Host" picks the host
};

// Wraps conn; nothing is sent yet.
net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg);

namespace detail {
// The disguised request head for a body of n bytes (random picks made here).
Result<std::string> BuildCamouflageHead(const HTTPConfig& cfg, size_t n);
}  // namespace detail

}  // namespace core::transport::vmess
