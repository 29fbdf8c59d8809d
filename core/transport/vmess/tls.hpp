// The TLS stream wrapper of the proxy transports, standard or with a browser-like hello.
//
//   TLSConfig opts{.Host = "a.test", .FingerPrint = pinHex, .NextProtos = {"h2"}};
//   auto tls = co_await StreamTLSConn(tcp, opts);        // handshake done (5 s at most)
//
// For flows that leave TLS behind part-way (the VLESS Vision direct copy): the result is a
// component::tls::TlsConn (a UConn with a client fingerprint). Its Underlying() is the raw
// stream beneath, where bytes written go out unencrypted, and State() tells the negotiated
// version; the record bytes already received but not yet decrypted, and decrypted bytes not
// yet read, stay inside that session and must be drained through it before reading
// Underlying() directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/component/tls/fingerprint.hpp"

namespace core::transport::vmess {

namespace net = common::net;
using common::task::Task;

// What a caller asks of one TLS session.
struct TLSConfig {
  std::string Host;  // server name
  bool SkipCertVerify = false;
  std::string FingerPrint;              // SHA-256 of the server's certificate, hex (colons allowed)
  std::string ClientFingerprint;        // browser hello profile; empty, "none" or unknown: standard
  std::vector<std::string> NextProtos;  // ALPN (a browser profile brings its own)
};

// Runs the TLS handshake over conn and returns the session (the protocol adapters' one TLS
// client set-up, component/tls/handshake.hpp). A malformed pin fails before anything is sent;
// a handshake slower than 5 s fails with "context deadline exceeded". On failure conn is closed.
Task<Result<net::ConnPtr>> StreamTLSConn(net::ConnPtr conn, TLSConfig cfg);

// A session of the browser profile named clientFingerprint over conn (no handshake yet), or
// nothing when the name is "none", empty or unknown.
std::optional<component::tls::UConnPtr> GetUtlsConnWithClientFingerprint(net::ConnPtr conn,
                                                                         std::string_view clientFingerprint,
                                                                         const component::tls::Config& cfg);

}  // namespace core::transport::vmess
