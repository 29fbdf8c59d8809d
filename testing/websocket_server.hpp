// A WebSocket server on 127.0.0.1 built on Beast, for transport tests: it records each upgrade
// request, may send some messages first, then echoes every message back. Early data in the
// "Sec-WebSocket-Protocol" header (unpadded URL-safe base64) is echoed first, as a message.
// ForwardTo makes it a WebSocket tunnel to a TCP server instead (early data goes there first).
//
//   testing_support::WebsocketServer ws;
//   ws.Greet({"0123456789", "abcde"});          // sent as two messages right after the upgrade
//   ... dial 127.0.0.1:ws.Port() ...
//   ws.Requests()[0].Target == "/ws?a=2&b=1";
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class WebsocketServer {
 public:
  struct Request {
    std::string Target;
    std::map<std::string, std::string> Headers;  // names lower-cased
  };

  WebsocketServer();
  ~WebsocketServer();
  WebsocketServer(const WebsocketServer&) = delete;
  WebsocketServer& operator=(const WebsocketServer&) = delete;

  uint16_t Port() const { return port_; }
  // Messages sent to every new connection before the echo starts.
  void Greet(std::vector<std::string> messages);
  // Instead of the echo, new connections carry their stream to and from a TCP server on
  // 127.0.0.1:port, one message per chunk and no framing of its own (a WebSocket tunnel).
  void ForwardTo(uint16_t port);
  // Upgrade requests seen so far.
  std::vector<Request> Requests() const;
  // Messages received so far (their payloads), across connections.
  std::vector<std::string> Messages() const;
  // Waits up to 5 s until n messages have arrived.
  bool WaitMessages(size_t n) const;
  // Close codes received from clients (0 when a connection ended without one).
  std::vector<int> CloseCodes() const;
  bool WaitCloseCodes(size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace testing_support
