// An HTTP/2 echo server on 127.0.0.1 built on nghttp2 for transport tests: every request is
// answered at once (status 200, the configured headers) and its body is echoed back as the
// response body while it arrives. Plain (prior knowledge) or TLS with ALPN "h2".
//
//   testing_support::H2EchoServer server({.Tls = true, .CertFile = c, .KeyFile = k});
//   ... requests to 127.0.0.1:server.Port() ...
//   server.Requests()[0].at(":path") == "/GunService/Tun";
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class H2EchoServer {
 public:
  struct Options {
    bool Tls = false;
    std::string CertFile, KeyFile;
    std::vector<std::pair<std::string, std::string>> ResponseHeaders;  // after ":status" 200
  };
  using Headers = std::map<std::string, std::string>;

  explicit H2EchoServer(Options o);
  ~H2EchoServer();
  H2EchoServer(const H2EchoServer&) = delete;
  H2EchoServer& operator=(const H2EchoServer&) = delete;

  uint16_t Port() const { return port_; }
  // Request headers (pseudo-headers included) seen so far, in arrival order.
  std::vector<Headers> Requests() const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accept_;
};

}  // namespace testing_support
