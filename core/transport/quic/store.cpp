/*
 * Implements two mutex-guarded caches keyed by server string, each a vector searched linearly and
 * ordered from oldest to newest Put. Putting moves the server to the back, and a new server in a
 * full cache pushes out the front entry. Tokens leave the store when popped, while sessions are
 * copied out and stay.
 */
#include "core/transport/quic/store.hpp"

#include <algorithm>

namespace core::transport::quic {

void TokenStore::Put(const std::string& server, std::vector<uint8_t> token) {
  if (maxServers_ == 0 || perServer_ == 0) return;
  std::lock_guard l(mu_);
  auto it = std::find_if(lru_.begin(), lru_.end(), [&](const entry& e) { return e.server == server; });
  entry e;
  if (it != lru_.end()) {
    e = std::move(*it);
    lru_.erase(it);
  } else {
    e.server = server;
    if (lru_.size() >= maxServers_) lru_.erase(lru_.begin());
  }
  // With perServer_ at 2, tokens A and B followed by C leave B and C, and Pop returns C first.
  if (e.tokens.size() >= perServer_) e.tokens.erase(e.tokens.begin());
  e.tokens.push_back(std::move(token));
  lru_.push_back(std::move(e));
}

std::optional<std::vector<uint8_t>> TokenStore::Pop(const std::string& server) {
  std::lock_guard l(mu_);
  auto it = std::find_if(lru_.begin(), lru_.end(), [&](const entry& e) { return e.server == server; });
  if (it == lru_.end() || it->tokens.empty()) return std::nullopt;
  auto t = std::move(it->tokens.back());
  it->tokens.pop_back();
  return t;
}

std::shared_ptr<TokenStore> NewTokenStore(size_t maxServers, size_t perServer) {
  return std::make_shared<TokenStore>(maxServers, perServer);
}

void SessionCache::Put(const std::string& server, Session s) {
  if (maxServers_ == 0) return;
  std::lock_guard l(mu_);
  // Removed before the size check, so renewing a known server's session evicts no other.
  std::erase_if(lru_, [&](const auto& e) { return e.first == server; });
  if (lru_.size() >= maxServers_) lru_.erase(lru_.begin());
  lru_.emplace_back(server, std::move(s));
}

std::optional<Session> SessionCache::Get(const std::string& server) {
  std::lock_guard l(mu_);
  for (auto& e : lru_) {
    if (e.first == server) return e.second;
  }
  return std::nullopt;
}

}  // namespace core::transport::quic
