// The WebSocket stream transport: a proxied byte stream carried in binary WebSocket messages
// over an open stream to the server.
//
//   WebsocketConfig cfg{.Host = "a.test", .Port = "443", .Path = "/ws?ed=2048", .TLS = true};
//   auto ws = co_await StreamWebsocketConn(tcp, cfg);    // with "ed": handshake on first write
//   co_await (*ws)->Write(request);                      // early data rides in the handshake
//
// Writes become one binary message each; reads return the payload of the server's messages
// (of any type, fragments joined) as one continuous stream. Ping frames are answered, a close
// frame ends the stream (EOF). Frames that announce more than kMaxFramePayload bytes fail the
// connection.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/common/net/extended.hpp"
#include "core/common/net/upstream.hpp"
#include "core/component/tls/config.hpp"

namespace core::transport::vmess {

namespace net = common::net;
using common::task::Task;

// Header names to values; only the first value of a name is sent.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct WebsocketConfig {
  std::string Host;  // URL host, without port
  std::string Port;  // URL port
  std::string Path;  // path of the URL, optionally with a query
  HeaderMap Headers;
  bool TLS = false;  // "wss": a TLS session under the WebSocket
  component::tls::Config TLSConfig;
  int MaxEarlyData = 0;             // bytes of the first write sent in the handshake; <= 0: none
  std::string EarlyDataHeaderName;  // header carrying the early data; empty: appended to the path
  std::string ClientFingerprint;    // browser hello profile for the TLS session; empty: standard
};

// Frames written by WriteBuffer: 2 bytes, at most 8 of extended length, 4 of mask key.
inline constexpr size_t kWebsocketHeadroom = 14;
// The largest frame payload accepted from the server.
inline constexpr uint64_t kMaxFramePayload = 8u << 20;

// "io: read/write on closed pipe": use of an early-data connection after Close.
extern const Error ErrClosedPipe;

// Applies an "ed" query parameter of cfg.Path (see the .cpp), then either runs the handshake
// now (no early data) or returns a connection that runs it with its first write. The handshake
// (TLS included) is limited to 8 seconds. cfg is changed: build a fresh one per connection.
Task<Result<net::ConnPtr>> StreamWebsocketConn(net::ConnPtr conn, WebsocketConfig& cfg);

// The WebSocket frame header of a masked binary client frame of length n with key (written
// least significant byte first), into out (at least kWebsocketHeadroom bytes); returns its length.
size_t PutClientFrameHeader(std::span<uint8_t> out, uint64_t n, uint32_t key, uint8_t opcode = 0x2);

namespace detail {
// The handshake request for cfg with optional early data; tests read it.
Result<std::string> BuildUpgradeRequest(const WebsocketConfig& cfg, const std::string& key,
                                        const std::string* earlyData);
// The "ed" rule on cfg; tests call it alone.
void ApplyEarlyDataQuery(WebsocketConfig& cfg);
}  // namespace detail

}  // namespace core::transport::vmess
