// The controller's HTTP server: an accept loop per listener, one task per connection, HTTP/1.1
// keep-alive, WebSocket upgrades, optional TLS. Start (route.hpp) runs one for the process;
// tests run their own.
//
//   Server s(RouterSettings{.secret = "x"});
//   if (auto st = s.Listen("127.0.0.1:0"); st) task::Spawn(s.Serve());
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/net/addr.hpp"
#include "core/common/net/tcp.hpp"
#include "core/hub/route/router.hpp"

namespace boost::asio::ssl {
class context;
}

namespace core::hub::route {

// The largest request body accepted (a whole configuration document fits).
inline constexpr size_t kBodyLimit = 32 << 20;

// The controller's time limits, for every connection it serves (the dashboard's files included):
// the TLS handshake, and each request head, must arrive within headLimit; a kept-alive
// connection must start its next request within idleLimit of the last answer; a body must
// arrive within bodyLimit of its head. A connection past one is closed. Tests shorten them.
extern std::atomic<std::chrono::milliseconds> headLimit;  // 10 s
extern std::atomic<std::chrono::milliseconds> idleLimit;  // 30 s
extern std::atomic<std::chrono::milliseconds> bodyLimit;  // 60 s

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(RouterSettings settings);
  ~Server();

  // Listens at "host:port" (an empty host for every address) for plain HTTP.
  Status Listen(std::string_view address);
  // Listens at address for HTTPS with the certificate and key (PEM texts or files; both empty:
  // a new self-signed pair).
  Status ListenTLS(std::string_view address, std::string_view certificate, std::string_view privateKey);
  std::optional<common::net::AddrPort> Addr() const;
  std::optional<common::net::AddrPort> TLSAddr() const;

  // Accepts until the listener fails or closes; returns that error.
  Task<Status> Serve();
  Task<Status> ServeTLS();
  // Closes the listeners (open connections run on).
  void Close();

 private:
  Task<Status> acceptLoop(bool tls);

  Router router_;
  std::unique_ptr<common::net::TcpListener> plain_;
  std::unique_ptr<common::net::TcpListener> tls_;
  std::shared_ptr<boost::asio::ssl::context> sslContext_;
};

}  // namespace core::hub::route
