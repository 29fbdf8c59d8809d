// INTERIM STAND-IN, to be removed: the core's LRU cache (core/common/cache) is being
// written elsewhere. This mirrors the few calls the fake-address pool makes on it: a
// size-bounded map without expiry, one lock per cache.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace core::component::geodata::interim {

// Entries sit in a list from least to most recently used, and a hash map leads from a key to its
// list node. Both must hold the same keys. Moving a node with splice keeps its iterator valid, so
// the map needs no update when an entry is used.
template <class K, class V>
class LruCache {
 public:
  // A maxSize of zero or less turns eviction off.
  explicit LruCache(int64_t maxSize) : maxSize_(maxSize) {}

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }
  // Unlike Get, this leaves the entry's place in the eviction order alone.
  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return index_.contains(key);
  }
  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    setLocked(key, std::move(value));
  }
  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    order_.clear();
    index_.clear();
  }
  void CloneTo(LruCache& target) {
    // Taking both locks in one step avoids a deadlock when two caches clone into each other;
    // target must be a different cache.
    std::scoped_lock lock(mu_, target.mu_);
    // Copying from oldest to newest carries the order over, so a smaller target ends up with the
    // newest entries.
    for (const auto& [k, v] : order_) target.setLocked(k, v);
  }

 private:
  void setLocked(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.end(), order_, it->second);
      return;
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
    // With a limit of 2, setting a, b and c evicts a; if a was read before c went in, b goes
    // instead.
    if (maxSize_ > 0 && static_cast<int64_t>(index_.size()) > maxSize_) {
      // The map entry goes first because its key is read from the list node that is dropped next.
      index_.erase(order_.front().first);
      order_.pop_front();
    }
  }

  int64_t maxSize_;
  std::mutex mu_;
  std::list<std::pair<K, V>> order_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace core::component::geodata::interim
