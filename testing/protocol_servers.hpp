// Protocol servers for interoperability tests of the Trojan and VLESS adapters, started on
// loopback for one test and stopped when destroyed: Debian's trojan server and v2ray with one
// inbound given as JSON. Both serve TLS with a fresh self-signed certificate for "127.0.0.1".
//
//   testing_support::TrojanServer trojan("s3cret");   // 127.0.0.1:trojan.Port()
//   testing_support::V2ray v2(R"({"protocol":"vless", ...})");   // "%PORT%", "%CERT%", "%KEY%" filled in
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/testing.hpp"
#include "testing/tls_server.hpp"

namespace testing_support {

// A peer serving TLS with its own certificate for "127.0.0.1" on a free port.
class CertifiedPeer {
 public:
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  // The SHA-256 pin of the server's certificate.
  std::string Fingerprint() const { return cert_ ? cert_->Fingerprint() : ""; }

 protected:
  // Makes the certificate once program (from package) is known to exist.
  bool prepare(const std::string& program, const std::string& package);
  // Runs argv and waits for the port.
  void start(std::vector<std::string> argv);

  TempDir dir_;
  std::optional<Certificate> cert_;
  uint16_t port_ = FreePort();
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

class TrojanServer : public CertifiedPeer {
 public:
  explicit TrojanServer(const std::string& password);
};

// v2ray with one inbound (the JSON object, in which "%PORT%", "%CERT%" and "%KEY%" stand for
// its port and the certificate files) and a freedom outbound.
class V2ray : public CertifiedPeer {
 public:
  explicit V2ray(const std::string& inbound);
};

}  // namespace testing_support
