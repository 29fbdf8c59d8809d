// HTTP/3 on the core's QUIC layer: what a DNS-over-HTTPS client needs (one request, a response
// body read up to a cap) and a small server side for tests.
//
//   auto resp = co_await http3::RoundTrip(ctx, packetConn, serverAddr, quicConfig,
//                                         {.Authority = "dns.test", .Path = "/dns-query?dns=..."});
//   resp->Status == 200; resp->Body ...
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/quic/conn.hpp"

namespace core::transport::http3 {

namespace net = common::net;
using common::task::Context;
using common::task::Task;

struct Header {
  std::string Name;  // lower-case
  std::string Value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
  std::string Method = "GET";
  std::string Scheme = "https";
  std::string Authority;
  std::string Path = "/";
  std::vector<Header> Headers;
  std::vector<uint8_t> Body;
};

struct Response {
  int Status = 0;
  std::vector<Header> Headers;
  std::vector<uint8_t> Body;
};

// The largest response body read by default.
inline constexpr size_t kMaxBody = 65535;
// "http3: response body too large"
extern const Error ErrBodyTooLarge;
// The error code of a clean HTTP/3 close (H3_NO_ERROR).
inline constexpr uint64_t kNoError = 0x100;

// One HTTP/3 client session over a QUIC connection; round trips may run at once.
class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // Sends req on a new stream and reads the response, its body up to maxBody bytes (more fails
  // with ErrBodyTooLarge).
  virtual Task<Result<Response>> RoundTrip(Context ctx, Request req, size_t maxBody = kMaxBody) = 0;
  // False once the QUIC connection has ended.
  virtual bool Usable() const = 0;
  // Closes the QUIC connection with H3_NO_ERROR.
  virtual Status Close() = 0;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

// Starts a session on an established connection (ALPN "h3").
Task<Result<ClientConnPtr>> NewClientConn(quic::ConnectionPtr c);

// Dials remote over pc (ALPN "h3" is offered when cfg has none) and performs one request; the
// connection is closed afterwards.
Task<Result<Response>> RoundTrip(Context ctx, net::PacketConnPtr pc, net::AddrPort remote, quic::Config cfg,
                                 Request req, size_t maxBody = kMaxBody);

// Serves the requests of one connection with handler until the connection ends (request bodies
// are capped at kMaxBody).
using Handler = std::function<Response(const Request&)>;
Task<void> Serve(quic::ConnectionPtr c, Handler handler);

}  // namespace core::transport::http3
