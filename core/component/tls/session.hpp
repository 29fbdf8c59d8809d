// What the TLS clients of this folder share: building a client context and session from a
// Config, and the certificate check OpenSSL calls back into. Not for use outside the folder.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "core/component/tls/config.hpp"
#include "core/component/tls/conn.hpp"
#include "core/component/tls/fingerprint.hpp"
#include "core/component/tls/hello.hpp"

namespace core::component::tls {

// What the certificate check of one session needs; reached from OpenSSL's callback.
struct VerifyState {
  bool skip = false;
  PeerVerifier verifier;
  std::optional<Error> failure;  // written by the callback while the handshake runs
};

struct ContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ContextHandle = std::unique_ptr<SSL_CTX, ContextFree>;
struct SessionFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SessionHandle = std::unique_ptr<SSL, SessionFree>;

// "tls: <what>: <OpenSSL's reason>", clearing OpenSSL's error queue.
Error sslError(std::string_view what);

// A client context for cfg: the versions (the profile's when spec is set, else TLS 1.2 up to
// cfg's cap), the roots and the certificate check. Made in library when one is given (the trust
// store is shared with the default library's contexts), else in the default one.
Result<ContextHandle> newClientContext(const Config& cfg, const HelloSpec* spec, OSSL_LIB_CTX* library = nullptr);
// The per-session settings of a session made from that context: server name and its check, the
// profile's session part, ALPN, and verify as the state its certificate check reports to.
Status configureClientSession(SSL* s, const Config& cfg, const HelloSpec* spec, VerifyState* verify);
// The hello profile of a browser identity; nothing for an unknown one.
std::optional<HelloSpec> helloSpecFor(const UClientHelloID& id);
// What a completed handshake of s settled.
ConnectionState sessionState(SSL* s);

}  // namespace core::component::tls
