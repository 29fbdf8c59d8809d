// The serving end of HTTP/2 over any Conn, on nghttp2, for tests of transports that carry a
// byte stream in one request: every request is answered at once (status 200 and the given
// headers), and handed out as a Conn whose reads take the request body and whose writes go out
// as the response body. CloseWrite ends the response; Close ends it too and, when the request
// body is still open, resets the stream with NO_ERROR once the response is out (as a server
// that answered before the whole request does). The session ends when the Conn beneath ends or
// Close is called.
//
//   auto server = testing_support::H2ConnServer::Start(far, {{"content-type", "application/grpc"}});
//   auto stream = co_await server->Accept();          // the first request, as a Conn
//   server->Requests()[0].at(":path") == "/GunService/Tun";
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/net/conn.hpp"

namespace testing_support {

class H2ConnServer {
 public:
  using Headers = std::map<std::string, std::string>;
  // Starts the session over conn: its SETTINGS go out at once.
  static std::shared_ptr<H2ConnServer> Start(core::common::net::ConnPtr conn,
                                             std::vector<std::pair<std::string, std::string>> responseHeaders = {});
  ~H2ConnServer();

  // The next request, in arrival order; fails once the session has ended.
  core::common::task::Task<core::Result<core::common::net::ConnPtr>> Accept();
  // Request headers (pseudo-headers included) seen so far.
  std::vector<Headers> Requests() const;
  // Ends the session and the Conn beneath.
  void Close();

  struct Core;

 private:
  explicit H2ConnServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace testing_support
