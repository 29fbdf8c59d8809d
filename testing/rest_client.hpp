// Blocking HTTP, chunked-stream and WebSocket clients for tests of the REST controller; every
// read gives up after a time limit instead of hanging the test.
//
//   auto r = testing_support::HttpCall(port, "GET", "/version", {{"Authorization", "Bearer x"}});
//   testing_support::WsClient ws;  ws.Connect(port, "/logs?level=warning");  ws.Read();
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  unsigned status = 0;                         // 0 when the exchange failed
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const;
};

// One request on a new connection to 127.0.0.1:port (Host "127.0.0.1:port" unless given).
HttpReply HttpCall(uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = "", std::chrono::milliseconds limit = std::chrono::seconds(20));

// A long chunked reply, read chunk by chunk.
class ChunkedClient {
 public:
  ChunkedClient();
  ~ChunkedClient();
  // Sends the GET and reads the reply's head; the status (0 on failure).
  unsigned Open(uint16_t port, const std::string& target, const Headers& headers = {});
  // The next chunk, none after the limit or at the end.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  // The handshake; 101 when upgraded, else the reply's status (its body in RejectBody()).
  unsigned Connect(uint16_t port, const std::string& target, const Headers& headers = {});
  const std::string& RejectBody() const;
  // The next text message, none after the limit or when the stream ends.
  std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Shrinks the socket's receive buffer (before Connect): a client that reads little.
  void SmallReceiveBuffer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
