// A TLS client handshake driven over byte buffers rather than a connection, for protocols that
// borrow a TLS handshake and leave the session when it is done: the caller moves the bytes,
// record by record, and may change what it carries on the way.
//
//   auto c = tls::MemoryClient::New(cfg, profile, sessionIDs);       // profile: nullptr = standard
//   while (!*(done = c->Step())) { send(c->TakeOutput()); c->Feed(nextRecord()); }
//   send(c->TakeOutput());
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/component/tls/config.hpp"
#include "core/component/tls/conn.hpp"
#include "core/component/tls/fingerprint.hpp"

namespace core::component::tls {

// Chooses the 32-byte legacy session ID of the ClientHello from the hello itself: hello is the
// handshake message (from its type byte) exactly as it will be sent, with the session ID all
// zero. The stack then sends, and hashes, that hello with the chosen ID in place.
using SessionIDGenerator = std::function<Status(std::span<const uint8_t> hello, std::span<uint8_t, 32> sessionID)>;

class MemoryClient {
 public:
  // A standard client for cfg when profile is null, else one of that browser profile (which
  // takes from cfg what UClient takes). With a generator the ClientHello is built with a session
  // ID of its choosing; no I/O happens here.
  static Result<std::unique_ptr<MemoryClient>> New(const Config& cfg, const UClientHelloID* profile,
                                                   SessionIDGenerator sessionIDs = {});
  ~MemoryClient();

  // Runs the handshake as far as the bytes fed so far allow: true once it completed, false when
  // it needs more input. A failed certificate check fails with the verifier's error.
  Result<bool> Step();
  // The bytes the handshake wrote since the last call, to be sent in order.
  std::vector<uint8_t> TakeOutput();
  // Bytes received from the server.
  Status Feed(std::span<const uint8_t> in);
  // Valid once Step returned true.
  ConnectionState State() const;

  struct Impl;

 private:
  explicit MemoryClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::component::tls
