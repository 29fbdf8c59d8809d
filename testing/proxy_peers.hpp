// Helpers for tests of outbound adapters against peer servers: a destination record, a stream
// round trip, and a TLS front end (stunnel4 with a fresh self-signed certificate).
//
//   TlsFront front(proxyPort);                   // TLS on front.Port(), plain to proxyPort
//   auto c = co_await adapter->DialContext(ctx, meta("", "127.0.0.1", echoPort), {});
//   EXPECT_EQ(roundTrip(**c, "ping"), "ping");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.hpp"
#include "core/constant/metadata.hpp"
#include "testing/testing.hpp"

namespace testing_support {

// A TCP destination: host name (may be empty), IP text (may be empty) and port.
core::constant::MetadataPtr meta(const std::string& host, const std::string& ip, uint16_t port);

// Writes text and reads back as many bytes (from a thread outside the pool); "" on failure.
std::string roundTrip(core::common::net::Conn& c, const std::string& text);
// One read of up to 4096 bytes; "" on failure.
std::string readSome(core::common::net::Conn& c);
// An HTTP/1.0 GET of path over c: the whole reply, read until the server closes (or 20 seconds
// pass); "" when the request cannot be written.
std::string httpGetOver(core::common::net::Conn& c, const std::string& host, const std::string& path);

// A DNS question for name, type A, with that id.
std::vector<uint8_t> DNSQuery(const std::string& name, uint16_t id = 0x1234);

// A self-signed certificate and key for 127.0.0.1 made with openssl in dir.
struct SelfSigned {
  std::string cert, key;
  // The SHA-256 fingerprint of the certificate, "AB:CD:..." form.
  std::string fingerprint;
};
SelfSigned MakeSelfSigned(const TempDir& dir);

// stunnel4 accepting TLS on a free port and forwarding the plain stream to 127.0.0.1:target.
class TlsFront {
 public:
  explicit TlsFront(uint16_t target);
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  const std::string& Fingerprint() const { return cert_.fingerprint; }

 private:
  TempDir dir_;
  SelfSigned cert_;
  uint16_t port_;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

}  // namespace testing_support
