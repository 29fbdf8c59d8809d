// Test certificates made by the openssl tool, and `openssl s_server -WWW` on loopback.
//
//   auto leaf = testing_support::MakeCertificate(dir, "leaf.test");     // self-signed, SAN leaf.test
//   testing_support::TlsServer server(*leaf, dir.Path());               // serves files of the folder
//   ASSERT_TRUE(server.Ready());
//   ... dial 127.0.0.1:server.Port() ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace testing_support {

struct Certificate {
  std::string CertFile;  // PEM
  std::string KeyFile;   // PEM, unencrypted

  std::string Pem() const;
  std::vector<uint8_t> Der() const;
  // The SHA-256 digest of the DER, as upper-case hex pairs joined by colons.
  std::string Fingerprint() const;
};

// A fresh EC key and a self-signed certificate for name (subject CN and DNS name), valid one
// day; nothing when the openssl tool fails (the test then fails naming the package).
std::optional<Certificate> MakeCertificate(const TempDir& dir, const std::string& name);

// openssl s_server on 127.0.0.1 with cert as its identity, chainFile (when given) sent after
// it, serving the files of root to "GET /file" requests.
class TlsServer {
 public:
  TlsServer(const Certificate& cert, const std::string& root, const std::string& chainFile = "");
  // True once the server accepts connections.
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

}  // namespace testing_support
