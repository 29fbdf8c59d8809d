// The salts a server has seen lately, incoming and its own, so that a replayed or reflected
// stream is refused. Exact (no false positives) and bounded: two generations of at most
// `capacity` salts each; when the current one fills up, the older one is forgotten, so the
// filter remembers between `capacity` and 2 × `capacity` of the latest salts.
//
//   auto f = std::make_shared<SaltFilter>();
//   if (!f->CheckAndAdd(salt)) ... replay
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_set>

namespace core::transport::shadowsocks::shadowaead {

class SaltFilter {
 public:
  // 2 × 2^16 salts: about 10 MB at most.
  static constexpr size_t kDefaultCapacity = size_t{1} << 16;

  explicit SaltFilter(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // False when salt is remembered; otherwise remembers it. Salts longer than 32 bytes are
  // never remembered (no method has one).
  bool CheckAndAdd(std::span<const uint8_t> salt);
  // Remembers salt.
  void Add(std::span<const uint8_t> salt) { (void)CheckAndAdd(salt); }
  // How many salts are remembered now.
  size_t Size() const;

 private:
  // The salt, zero-padded, and its length: salts of different methods never meet in one
  // filter, but a short salt must not match a longer one's prefix.
  struct key {
    std::array<uint8_t, 32> bytes{};
    uint8_t len = 0;
    bool operator==(const key&) const = default;
  };
  struct keyHash {
    // Only salts that opened a chunk (or our own random ones) get in, so they are random: their
    // first bytes are a hash already.
    size_t operator()(const key& k) const {
      size_t h = 0;
      for (size_t i = 0; i < sizeof h; ++i) h = h << 8 | k.bytes[i];
      return h ^ k.len;
    }
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<key, keyHash> current_, previous_;
};

}  // namespace core::transport::shadowsocks::shadowaead
