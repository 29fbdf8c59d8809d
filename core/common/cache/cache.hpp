// The core's in-memory cache: a map with an optional entry bound (least recently used goes
// first), an optional age in whole seconds, and a stale mode in which expired entries stay
// and are handed out. One lock per cache, held for the whole of every operation.
//
//   auto c = cache::New<std::string, bool>(cache::WithAge(30));
//   c->Set("user:pass", true);
//   if (auto ok = c->Get("user:pass")) use(*ok);
//
// Ages are measured with the injectable wall clock (clock::WallNow()), so tests move time by
// hand. Entries are copied by value, also by CloneTo: two caches never share an entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/common/clock/clock.hpp"
#include "core/common/errors/errors.hpp"

namespace core::common::cache {

// Called with the key and the value of every entry removed by the size bound, by expiry or
// by Delete. It runs with the cache's lock held and must not call the same cache.
template <class K, class V>
using EvictCallback = std::function<void(const K&, const V&)>;

// A value together with the moment from which it counts as expired.
template <class V>
struct Expiring {
  V Value;
  clock::WallTime Expires;
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache;

// Options of New, applied in the order given. Each sets one field of the new cache.
struct WithAge {
  int64_t seconds;  // 0 or less: entries never expire
  template <class C>
  void operator()(C& c) const {
    c.maxAge_ = seconds;
  }
};
struct WithSize {
  int64_t count;  // 0 or less: no bound
  template <class C>
  void operator()(C& c) const {
    c.maxSize_ = count;
  }
};
struct WithStale {
  bool stale;  // expired entries stay and are returned; callers judge age via GetWithExpire
  template <class C>
  void operator()(C& c) const {
    c.staleReturn_ = stale;
  }
};
struct WithUpdateAgeOnGet {
  bool update;  // a hit renews the entry's expiry to now plus the age
  template <class C>
  void operator()(C& c) const {
    c.updateAgeOnGet_ = update;
  }
};
template <class K, class V>
struct WithEvict {
  EvictCallback<K, V> callback;
  template <class C>
  void operator()(C& c) const {
    c.onEvict_ = callback;
  }
};

// The current Unix time in whole seconds (floor), from the injectable clock.
inline int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(clock::WallNow().time_since_epoch()).count();
}
inline int64_t toUnix(clock::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline clock::WallTime fromUnix(int64_t s) { return clock::WallTime{} + std::chrono::seconds(s); }

template <class K, class V, class Hash, class Eq>
class LruCache {
 public:
  template <class... Opt>
  explicit LruCache(const Opt&... options) {
    (options(*this), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value, when the key is present and (outside stale mode) not expired.
  std::optional<V> Get(const K& key) {
    std::lock_guard l(mu_);
    auto e = get(key);
    if (!e) return std::nullopt;
    return e->value;
  }

  // As Get, with the entry's expiry (whole seconds). In stale mode this is how a caller learns
  // that the value it receives has expired.
  std::optional<Expiring<V>> GetWithExpire(const K& key) {
    std::lock_guard l(mu_);
    auto e = get(key);
    if (!e) return std::nullopt;
    return Expiring<V>{e->value, fromUnix(e->expires)};
  }

  // Whether the key is in the index: no expiry test, no change of recency.
  bool Exist(const K& key) {
    std::lock_guard l(mu_);
    return index_.contains(key);
  }

  // Stores with an expiry of now plus the age (0 in a cache without age).
  void Set(const K& key, V value) {
    int64_t expires = maxAge_ > 0 ? unixNow() + maxAge_ : 0;
    setWithExpire(key, std::move(value), expires);
  }

  void SetWithExpire(const K& key, V value, clock::WallTime expires) {
    setWithExpire(key, std::move(value), toUnix(expires));
  }

  // Replaces the target's entries with copies of this cache's entries, in the same recency
  // order. The target keeps its own age, bound, stale mode and callback; no expiry test and no
  // bound is applied while copying. Cloning a cache into itself changes nothing.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    std::lock_guard l(mu_);
    std::lock_guard lt(target.mu_);
    target.lru_ = lru_;
    target.index_.clear();
    for (auto it = target.lru_.begin(); it != target.lru_.end(); ++it) target.index_.emplace(it->key, it);
  }

  // Removes the key's entry (the evict callback fires); a missing key changes nothing.
  void Delete(const K& key) {
    std::lock_guard l(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) deleteElement(it->second);
  }

  // Drops every entry without calling the evict callback. Never fails.
  Status Clear() {
    std::lock_guard l(mu_);
    index_.clear();
    lru_.clear();
    return {};
  }

 private:
  friend struct WithAge;
  friend struct WithSize;
  friend struct WithStale;
  friend struct WithUpdateAgeOnGet;
  friend struct WithEvict<K, V>;

  struct entry {
    K key;
    V value;
    int64_t expires;  // Unix seconds; expired once now >= expires
  };
  using List = std::list<entry>;
  using Element = typename List::iterator;

  // Lookup with expiry and recency handling; the lock is held by the caller.
  entry* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Element el = it->second;
    if (!staleReturn_ && maxAge_ > 0 && unixNow() >= el->expires) {
      deleteElement(el);
      maybeDeleteOldest();
      return nullptr;
    }
    lru_.splice(lru_.end(), lru_, el);
    if (maxAge_ > 0 && updateAgeOnGet_) el->expires = unixNow() + maxAge_;
    return &*el;
  }

  void setWithExpire(const K& key, V value, int64_t expires) {
    std::lock_guard l(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      Element el = it->second;
      lru_.splice(lru_.end(), lru_, el);
      el->value = std::move(value);
      el->expires = expires;
    } else {
      lru_.push_back(entry{key, std::move(value), expires});
      index_.emplace(key, std::prev(lru_.end()));
      if (maxSize_ > 0 && static_cast<int64_t>(lru_.size()) > maxSize_) deleteElement(lru_.begin());
    }
    maybeDeleteOldest();
  }

  // Purges expired entries at the front, stopping at the first live one.
  void maybeDeleteOldest() {
    if (staleReturn_ || maxAge_ <= 0) return;
    int64_t now = unixNow();
    while (!lru_.empty() && now >= lru_.front().expires) deleteElement(lru_.begin());
  }

  void deleteElement(Element el) {
    entry gone = std::move(*el);
    index_.erase(gone.key);
    lru_.erase(el);
    if (onEvict_) onEvict_(gone.key, gone.value);
  }

  int64_t maxAge_ = 0;
  int64_t maxSize_ = 0;
  std::mutex mu_;
  std::unordered_map<K, Element, Hash, Eq> index_;
  List lru_;  // front: least recently used
  bool updateAgeOnGet_ = false;
  bool staleReturn_ = false;
  EvictCallback<K, V> onEvict_;
};

// A new empty cache with the options applied in order.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>, class... Opt>
std::unique_ptr<LruCache<K, V, Hash, Eq>> New(const Opt&... options) {
  return std::make_unique<LruCache<K, V, Hash, Eq>>(options...);
}

}  // namespace core::common::cache
