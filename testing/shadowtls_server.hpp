// A ShadowTLS server double (versions 1 and 2) for tests on 127.0.0.1: it relays each client's
// TLS handshake to a camouflage TLS server and, at the switch, connects the client to the data
// server behind it.
//   version 1: the switch follows the second change-cipher-spec + handshake record pair;
//   version 2: the switch is the first of the client's first three application-data records
//              that starts with the first 8 bytes of HMAC-SHA1(password, everything relayed
//              from the camouflage server so far); data then travels in such records.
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

class ShadowTLSServer {
 public:
  ShadowTLSServer(int version, std::string password, uint16_t camouflagePort, uint16_t dataPort);
  ~ShadowTLSServer();
  uint16_t Port() const { return port_; }
  // Per connection that switched: the index (1-based) of the client application-data record
  // that carried the tag (version 2), or 0 (version 1).
  std::vector<int> Switches() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread accept_;
};

}  // namespace testing_support
