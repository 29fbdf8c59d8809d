// TLS client settings and certificate pinning.
//
//   auto cfg = std::make_shared<tls::Config>();
//   cfg->ServerName = "example.org";
//   auto pinned = tls::GetSpecifiedFingerprintTLSConfig(cfg, "AB:CD:...");  // the pin decides
//   auto conn = tls::Client(tcp, *pinned);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/component/tls/pool.hpp"

namespace core::component::tls {

// Called once the server's certificates arrived, with their DER encodings in the order sent
// (leaf first). An error fails the handshake with that error.
using PeerVerifier = std::function<Status(std::span<const std::vector<uint8_t>> rawCerts)>;

// The client side of a TLS session.
struct Config {
  // Trusted roots; null means the current trustCertPool() at handshake time.
  CertPoolPtr RootCAs;
  // Sent as SNI (unless it is an IP address) and checked against the certificate.
  std::string ServerName;
  // Off: the chain must verify against RootCAs and name ServerName. On: no such check; only
  // VerifyPeerCertificate (if any) decides.
  bool InsecureSkipVerify = false;
  // Runs after the standard checks (or alone when they are skipped).
  PeerVerifier VerifyPeerCertificate;
  // Offered application protocols (ALPN), in order of preference; none when empty.
  std::vector<std::string> NextProtos;
  // The highest TLS version offered: 0x0303 (TLS 1.2) or 0x0304 (TLS 1.3); 0 for the highest
  // this client speaks. Browser profiles keep their own lower bound but honour this cap.
  uint16_t MaxVersion = 0;
};
using ConfigPtr = std::shared_ptr<Config>;

// The SHA-256 digest of a certificate's DER encoding.
using Pin = std::array<uint8_t, 32>;

// "AB:CD:..." (colons dropped, blanks at both ends trimmed, either letter case) to a pin. Fails
// with the hexadecimal decoder's error, or "fingerprint string length error,need sha256
// fingerprint" when the digest is not 32 bytes.
Result<Pin> convertFingerprint(std::string_view text);

// Accepts exactly the servers whose leaf certificate has the pinned digest; otherwise fails
// with "certificate fingerprints do not match". Only the leaf counts: a server can append any
// certificate it likes after its own, so a pinned certificate further down the chain proves
// nothing.
PeerVerifier verifyFingerprint(Pin pin);

// Turns cfg (a new one when null) into a pinned configuration in place: RootCAs =
// trustCertPool(), VerifyPeerCertificate = the pin verifier, InsecureSkipVerify = true (the pin
// alone decides). On a bad fingerprint returns the error and leaves cfg alone.
Result<ConfigPtr> GetSpecifiedFingerprintTLSConfig(ConfigPtr cfg, std::string_view fingerprint);
// The same for the configuration of XTLS sessions, which use the same record here.
Result<ConfigPtr> GetSpecifiedFingerprintXTLSConfig(ConfigPtr cfg, std::string_view fingerprint);

}  // namespace core::component::tls
