// Browser-like ClientHellos, chosen by name.
//
//   if (auto id = tls::GetFingerprint(opts.ClientFingerprint)) {      // "chrome", "random", ...
//     auto c = tls::UClient(tcp, *cfg, *id);                           // Result<UConnPtr>
//     co_await (*c)->WebsocketHandshake();                             // ALPN "http/1.1" only
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/component/tls/conn.hpp"

namespace core::component::tls {

// One hello profile: a client name and a version text ("Chrome", "106").
struct UClientHelloID {
  std::string Client;
  std::string Version;

  bool IsSet() const { return !Client.empty(); }
  // "Chrome-106".
  std::string Str() const { return Client + "-" + Version; }
  friend bool operator==(const UClientHelloID&, const UClientHelloID&) = default;
};

inline const UClientHelloID HelloChrome_106{"Chrome", "106"};
inline const UClientHelloID HelloFirefox_105{"Firefox", "105"};
inline const UClientHelloID HelloSafari_16_0{"Safari", "16.0"};
inline const UClientHelloID HelloIOS_14{"iOS", "14"};
inline const UClientHelloID HelloRandomized{"Randomized", "0"};

// "chrome", "firefox", "safari", "ios", "randomized" (exactly, in lower case), or "random" for
// the profile rolled once per process. Nothing for "none" and for unknown names: the caller
// then uses a standard client.
std::optional<UClientHelloID> GetFingerprint(std::string_view name);
// Draws chrome, safari, ios or firefox with weights 6, 3, 2, 1 and logs the choice.
UClientHelloID RollFingerprint();

// A TLS client whose ClientHello follows a browser profile.
class UConn : public TlsConn {
 public:
  // The handshake with the ALPN list reduced to "http/1.1" (for WebSocket transports); no
  // cancellation of its own, the connection's deadlines apply.
  Task<Status> WebsocketHandshake();
  const UClientHelloID& HelloID() const { return id_; }

  // Use UClient.
  static Result<std::shared_ptr<UConn>> make(net::ConnPtr conn, const Config& cfg, const HelloSpec& spec,
                                             UClientHelloID id);
  UConn(std::unique_ptr<Impl> impl, UClientHelloID id);

 private:
  UClientHelloID id_;
};
using UConnPtr = std::shared_ptr<UConn>;

// Wraps conn in a client of profile id. Of cfg only the roots, the server name, the skip flag, the version cap
// and the verifier are used; the rest comes from the profile. No I/O happens here.
Result<UConnPtr> UClient(net::ConnPtr conn, const Config& cfg, const UClientHelloID& id);

namespace detail {
// Forgets the rolled profile so that a test can watch the first roll again.
void ResetRolledFingerprint();
}  // namespace detail

}  // namespace core::component::tls
