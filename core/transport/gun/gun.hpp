// The gRPC-style tunnel: a proxied byte stream carried in one HTTP/2 POST that looks like a
// gRPC streaming call. Each write becomes one gRPC message holding protobuf field 1 (bytes);
// reads return the payloads of the server's messages.
//
//   auto t = gun::NewHTTP2Client(dialServer, tlsCfg, "chrome");      // shared by a proxy's tunnels
//   auto c = gun::StreamGunWithTransport(t, {.ServiceName = "svc", .Host = "a.test"});
//   co_await c->Write(request);                                     // streams on one connection
//
// Deadlines are the tunnel's own: a read deadline fails a pending read with ErrTimeout and
// leaves writes and the HTTP/2 connection alone (and the reverse); the zero time clears it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/net/conn.hpp"
#include "core/common/net/extended.hpp"
#include "core/component/tls/config.hpp"
#include "core/transport/http2/client.hpp"

namespace core::transport::gun {

namespace net = common::net;
using common::task::Context;
using common::task::Task;

struct Config {
  std::string ServiceName;        // "GunService" when empty
  std::string Host;               // request authority
  std::string ClientFingerprint;  // hello profile of a one-off transport
};

// Dials the proxy server; the adapters' functions ignore network and address.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(Context ctx, std::string network, std::string address)>;

// 1 + 4 + 1 + at most 10 bytes of varint.
inline constexpr size_t kFrontHeadroom = 16;

// An HTTP/2 client transport whose connections are made by a dial function and a TLS
// session that must negotiate "h2"; the addresses of its latest dial are kept.
class TransportWrap {
 public:
  TransportWrap(DialFunc dial, component::tls::Config tlsCfg, std::string clientFingerprint);
  http2::Transport& Transport() { return *transport_; }
  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;

 private:
  Task<Result<net::ConnPtr>> dialTLS(Context ctx, std::string authority);

  DialFunc dial_;
  component::tls::Config tls_;
  std::string fingerprint_;
  std::unique_ptr<http2::Transport> transport_;
  mutable std::mutex mu_;
  net::Addr local_, remote_;
};
using TransportWrapPtr = std::shared_ptr<TransportWrap>;

// A transport that dials with dial when it needs a connection; nothing is dialled yet.
TransportWrapPtr NewHTTP2Client(DialFunc dial, component::tls::Config tlsCfg, std::string clientFingerprint);

// A tunnel on t; the request starts at once in a task of its own. Never fails: a failed
// request is every later read's and write's error.
net::ConnPtr StreamGunWithTransport(TransportWrapPtr t, Config cfg);

// A tunnel on a transport of its own over an open stream (closed with the tunnel).
net::ConnPtr StreamGunWithConn(net::ConnPtr conn, component::tls::Config tlsCfg, Config cfg);

// The gRPC message header for a payload of n bytes into out (at least kFrontHeadroom bytes);
// returns its length (6 + the varint's length).
size_t PutFrameHeader(std::span<uint8_t> out, uint64_t n);

}  // namespace core::transport::gun
