// A ShadowTLS server double (versions 1 to 3) for tests on 127.0.0.1: it relays each client's
// TLS handshake to a camouflage TLS server and, at the switch, connects the client to the data
// server behind it.
//   version 1: the switch follows the second change-cipher-spec + handshake record pair;
//   version 2: the switch is the first of the client's first three application-data records
//              that starts with the first 8 bytes of HMAC-SHA1(password, everything relayed
//              from the camouflage server so far); data then travels in such records;
//   version 3: a ClientHello whose session ID ends in its own HMAC tag engages the server: it
//              masks and tags the camouflage server's application-data records, switches on the
//              client's first record tagged with HMAC(SR ‖ "C"), and tags its own records with
//              HMAC(SR ‖ "S"). Any other client sees the camouflage server alone.
// The version 3 arithmetic here is written on its own, from the protocol's description, so that
// it checks the client rather than repeating it: each tag is recomputed over the whole stream.
//
//   testing_support::ShadowTLSServer s(2, "pw", tlsPort, ssPort);
//   s.Port(); s.Switches();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Version 3's knobs.
struct ShadowTLSV3Options {
  bool strict = true;  // engage only when the camouflage server speaks TLS 1.3
  // Waits this long between the client's first data record and leaving the camouflage
  // server, so that its session tickets reach the client first.
  int switchDelayMs = 0;
  // Spoils the first record from the data server: flip one data byte, or merge it with the
  // second into one record.
  enum class Spoil { None, FlipByte, Merge } spoil = Spoil::None;
};
// What version 3 saw on one connection.
struct ShadowTLSV3Log {
  std::vector<uint8_t> serverRandom;
  bool helloVerified = false;
  bool engaged = false;  // verified, and the camouflage handshake allowed it
  int switchedAt = 0;    // 1-based index of the client application-data record, 0: none
  int residue = 0;       // camouflage records relayed after the client's first data record
};

class ShadowTLSServer {
 public:
  using V3Options = ShadowTLSV3Options;
  using V3Log = ShadowTLSV3Log;

  ShadowTLSServer(int version, std::string password, uint16_t camouflagePort, uint16_t dataPort, V3Options v3 = {});
  ~ShadowTLSServer();
  uint16_t Port() const { return port_; }
  // Per connection that switched: the index (1-based) of the client application-data record
  // that carried the tag (versions 2 and 3), or 0 (version 1).
  std::vector<int> Switches() const;
  // Version 3: one entry per connection once the double is done with its handshake part, in
  // order; waits up to 5 s for at least atLeast entries.
  std::vector<V3Log> V3Logs(size_t atLeast = 0) const;

  // Version 3's tag: the first 4 bytes of HMAC-SHA1(password, stream); and its mask,
  // SHA-256(password ‖ serverRandom).
  static std::vector<uint8_t> V3Tag(const std::string& password, const std::vector<uint8_t>& stream);
  static std::vector<uint8_t> V3Mask(const std::string& password, const std::vector<uint8_t>& serverRandom);

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread accept_;
};

}  // namespace testing_support
