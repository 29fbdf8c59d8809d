// A ShadowsocksR server for tests, built from the protocol rules alone: it takes the obfs
// (plain, http_simple, http_post, random_head), the stream cipher and the protocol (origin,
// auth_sha1_v4, auth_aes128_md5, auth_aes128_sha1) of a client, checks what the client sends,
// and relays to the requested destination.
//
//   testing_support::SSRServer server({"aes-256-cfb", "pw", "http_simple", "auth_aes128_md5", ""});
//   option.Port = server.Port();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"

namespace testing_support {

struct SSRServerOptions {
  std::string cipher, password, obfs, protocol, protocolParam;
  // Flip one bit of the first protocol chunk the server sends.
  bool tamper = false;
};

class SSRServer {
 public:
  explicit SSRServer(SSRServerOptions options);
  ~SSRServer();
  uint16_t Port() const;
  // Connections whose request passed every check.
  int Accepted() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The serving side of an obfs (plain, http_simple, http_post, random_head, tls1.2_ticket_auth)
// over raw, keyed with the cipher's key: the stream the client sent through it, with the
// server's answer put before its first write.
core::common::task::Task<core::Result<core::common::net::ConnPtr>> AcceptSSRObfs(core::common::net::ConnPtr raw,
                                                                                 std::string obfs,
                                                                                 std::vector<uint8_t> key);

}  // namespace testing_support
