// The HTTP/2 stream wrapper: the proxied bytes travel as the body of one HTTP/2 PUT request
// and of its response, on a connection of its own over the given stream.
//
//   auto c = StreamH2Conn(tlsConn, {.Hosts = {"a.test"}, .Path = "/tunnel"});
//   co_await (*c)->Write(header);   // sends the request, waits for the response head, then the bytes
#pragma once

#include <string>
#include <vector>

#include "core/common/net/conn.hpp"

namespace core::transport::vmess {

namespace net = common::net;

struct H2Config {
  std::vector<std::string> Hosts;  // one picked at random as the request's authority
  std::string Path;                // "/" when empty
};

// How long Close lets the server finish the stream before the connection is dropped.
inline constexpr auto kH2ShutdownLimit = std::chrono::seconds(3);

// Starts an HTTP/2 client session over conn (preface and settings go out); the request is
// sent by the first Read or Write.
Result<net::ConnPtr> StreamH2Conn(net::ConnPtr conn, H2Config cfg);

}  // namespace core::transport::vmess
