// What a client keeps between connections to one server: address-validation tokens (NEW_TOKEN)
// and TLS session tickets with the server's transport parameters (for resumption and 0-RTT).
// Both are bounded and shared by any number of connections at once.
//
//   auto tokens = quic::NewTokenStore(1, 10);    // 1 server, at most 10 tokens each
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace core::transport::quic {

class TokenStore {
 public:
  // Keeps tokens for at most maxServers servers (the least recently used goes) and at most
  // perServer tokens each (the oldest goes).
  TokenStore(size_t maxServers, size_t perServer) : maxServers_(maxServers), perServer_(perServer) {}
  void Put(const std::string& server, std::vector<uint8_t> token);
  // Takes the newest token of server (a token is used once).
  std::optional<std::vector<uint8_t>> Pop(const std::string& server);

 private:
  struct entry {
    std::string server;
    std::vector<std::vector<uint8_t>> tokens;
  };
  std::mutex mu_;
  std::vector<entry> lru_;  // most recently used last
  size_t maxServers_;
  size_t perServer_;
};

std::shared_ptr<TokenStore> NewTokenStore(size_t maxServers, size_t perServer);

// One resumable session: the TLS ticket data and the transport parameters the server sent.
struct Session {
  std::vector<uint8_t> Ticket;
  std::vector<uint8_t> TransportParams;  // the engine's encoding
};

class SessionCache {
 public:
  explicit SessionCache(size_t maxServers = 64) : maxServers_(maxServers) {}
  void Put(const std::string& server, Session s);
  std::optional<Session> Get(const std::string& server);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Session>> lru_;  // most recently used last
  size_t maxServers_;
};

}  // namespace core::transport::quic
