// A hash map split into shards, each under a lock of its own: threads that add and remove
// different keys (one connection each) seldom wait for one another, where one lock for the
// whole map made every io thread queue behind it for each connection opened and closed.
//
//   ShardedMap<uint64_t, ConnPtr> live;
//   live.Put(id, c);  ...  live.Take(id);        // the value comes back, freed outside the lock
//   live.ForEach([](const uint64_t&, const ConnPtr& c) { ... });
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::common::collections {

template <class K, class V, class Hash = std::hash<K>, size_t N = 16>
class ShardedMap {
 public:
  // Stores value under key; returns what was stored there before, if anything.
  std::optional<V> Put(K key, V value) {
    auto& s = shard(key);
    std::unique_lock l(s.mu);
    auto [it, added] = s.map.try_emplace(std::move(key), std::move(value));
    if (added) return std::nullopt;
    // value was not moved from when nothing was added
    return std::exchange(it->second, std::move(value));
  }

  // Removes key and returns its value, if it was there.
  std::optional<V> Take(const K& key) {
    auto& s = shard(key);
    std::unique_lock l(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.map.erase(it);
    return v;
  }

  std::optional<V> Get(const K& key) const {
    const auto& s = shard(key);
    std::shared_lock l(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Runs f on key's value under its shard's lock, the value made (value-initialised) first
  // when key has none, and removes the entry afterwards when keep says it holds nothing worth
  // keeping. Returns what f returned. f must not call back into the map.
  //
  //   bool taken = counts.Update(src, [](int& n) { return n < 8 && ++n; }, [](const int& n) { return n > 0; });
  template <class F, class Keep>
  auto Update(const K& key, F&& f, Keep&& keep) {
    auto& s = shard(key);
    std::unique_lock l(s.mu);
    auto it = s.map.try_emplace(key).first;
    auto guard = [&] {
      if (!keep(std::as_const(it->second))) s.map.erase(it);
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F&, V&>>) {
      f(it->second);
      guard();
    } else {
      auto r = f(it->second);
      guard();
      return r;
    }
  }

  // What f gives for key's value (a null pointer when key has none), under the shard's read lock.
  template <class F>
  auto Visit(const K& key, F&& f) const {
    const auto& s = shard(key);
    std::shared_lock l(s.mu);
    auto it = s.map.find(key);
    return f(it == s.map.end() ? static_cast<const V*>(nullptr) : &it->second);
  }

  // Calls f(key, value) for every entry, one shard at a time under that shard's read lock: f
  // must not call back into the map. Entries added or removed meanwhile may or may not be seen.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& s : shards_) {
      std::shared_lock l(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  // Empties the map and returns every value it held.
  std::vector<V> TakeAll() {
    std::vector<V> out;
    for (auto& s : shards_) {
      std::unordered_map<K, V, Hash> taken;
      {
        std::unique_lock l(s.mu);
        taken.swap(s.map);
      }
      for (auto& [k, v] : taken) out.push_back(std::move(v));
    }
    return out;
  }

  size_t Size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock l(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  // A cache line each, so that two threads working on two shards do not share one.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };

  Shard& shard(const K& key) { return shards_[Hash{}(key) % N]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % N]; }

  std::array<Shard, N> shards_;
};

}  // namespace core::common::collections
