// The shape of a browser-like ClientHello, as far as OpenSSL lets a client choose it.
//
// OpenSSL builds the ClientHello itself: it fixes the order of its own extensions, appends its
// renegotiation SCSV, and has no GREASE values in cipher suites, groups or versions. What it does
// let us choose is below: the cipher suites and their order, the groups (the first one gets the
// key share), the signature algorithms, the ALPN list, GREASE extensions (placed first: OpenSSL
// writes custom extensions before its own), the padding extension, and a few extensions to
// send or leave out.
#pragma once

#include <string>
#include <vector>

#include <openssl/types.h>

#include "core/common/errors/errors.hpp"

namespace core::component::tls {

struct HelloSpec {
  std::string Ciphers12;  // OpenSSL cipher list for TLS 1.2 and below, in order
  std::string Ciphers13;  // TLS 1.3 suites, in order
  std::string Groups;     // supported_groups, in order
  std::string SigAlgs;    // signature_algorithms, in order
  std::vector<std::string> Alpn;
  bool Grease = false;         // two GREASE extensions, one empty and one holding a zero byte
  bool Padding = false;        // pad a hello of 256 to 511 bytes to 512
  bool SessionTicket = false;  // an empty session_ticket extension
  bool StatusRequest = false;  // OCSP status_request
  bool SignedCertTimestamps = false;
  bool RecordSizeLimit = false;  // record_size_limit 16385, honoured when the server answers
};

// Sets ctx up for the hello profile (versions TLS 1.2 to 1.3).
Status applyHelloSpec(SSL_CTX* ctx, const HelloSpec& spec);
// The per-session part (status request); after SSL_new.
Status applyHelloSpec(SSL* ssl, const HelloSpec& spec);

// The ALPN wire list (length-prefixed names); fails for an empty or over-long name.
Result<std::string> alpnWire(const std::vector<std::string>& protos);

}  // namespace core::component::tls
