// The ShadowTLS client: a genuine TLS handshake with the camouflage server that the ShadowTLS
// server relays, then the switch to the data stream behind it.
//   version 1: the handshake is held at TLS 1.2; after it the raw stream carries the data;
//   version 2: every byte the server relayed during the handshake goes into HMAC-SHA1 keyed
//              with the password; the first data record carries its first 8 bytes, and data
//              travels in application-data records both ways;
//   version 3: the hello's session ID, the server's tags on the camouflage records and every
//              data record are authenticated with the password (v3.hpp).
// With a browser profile (ClientFingerprint) the hello follows that profile in every version.
//
//   auto c = co_await NewShadowTLS(ctx, tcp, {.Password = "pw", .Host = "www.example.org", .Version = 3});
#pragma once

#include <string>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"

namespace core::transport::shadowtls {

namespace net = common::net;
using common::task::Context;
using common::task::Task;

struct ShadowTLSOption {
  std::string Password;
  std::string Host;               // server name of the borrowed handshake
  std::string Fingerprint;        // SHA-256 pin of the certificate; empty: ordinary checks
  std::string ClientFingerprint;  // browser hello profile; empty or "none": the standard client
  bool SkipCertVerify = false;
  int Version = 2;
};

// The largest data record body written (reads accept up to 65535).
inline constexpr size_t kMaxRecordBody = 16384;

// Runs the handshake over c under ctx and returns the data stream.
Task<Result<net::ConnPtr>> NewShadowTLS(Context ctx, net::ConnPtr c, ShadowTLSOption option);

}  // namespace core::transport::shadowtls
