// A VLESS server double with the Vision flow, over real TLS on loopback, for tests of the
// client. It takes one request per connection, connects to its destination on loopback and
// relays: frames from the client are unpacked (the first must carry the user id), and after
// the client's end or direct command the rest is taken unframed from TLS or from the raw
// socket. Towards the client it frames what the destination sends, padding each frame,
// until the destination's first application-data record after a TLS 1.3 ServerHello, which
// leaves with the direct command; everything after it goes to the raw socket. A client whose
// first data is not framed gets unframed answers.
//
//   testing_support::VisionServer server(*cert, uuidBytes);
//   ... dial 127.0.0.1:server.Port() with flow xtls-rprx-vision ...
//   server.Stats().clientDirect                 // the client switched to the raw socket
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/tls_server.hpp"

namespace testing_support {

struct VisionStats {
  int connections = 0;
  std::string flow;                 // the request's addons flow
  uint8_t command = 0;              // the request's command
  std::vector<uint8_t> firstFrame;  // command, C, P of the client's first frame (empty: unframed)
  size_t firstContentLength = 0;
  std::vector<uint8_t> firstContent;
  bool firstPaddingZero = true;  // the padding bytes are not checked by clients; ours are zero
  bool clientEnd = false;        // the client sent the end command
  bool clientDirect = false;     // the client sent the direct command
  bool serverDirect = false;     // this server switched its sending to the raw socket
  uint64_t rawFromClient = 0;    // bytes taken from the raw socket after the client's switch
  uint64_t rawToClient = 0;      // bytes sent on the raw socket after this server's switch
};

class VisionServer {
 public:
  // tls12: offer nothing above TLS 1.2 (a Vision client must refuse). badID: answer with a
  // user id that is not the client's.
  VisionServer(const Certificate& cert, std::array<uint8_t, 16> id, bool tls12 = false, bool badID = false);
  ~VisionServer();
  VisionServer(const VisionServer&) = delete;
  VisionServer& operator=(const VisionServer&) = delete;

  uint16_t Port() const { return port_; }
  VisionStats Stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread accept_;
};

}  // namespace testing_support
