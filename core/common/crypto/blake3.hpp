// BLAKE3: hashing, keyed hashing and key derivation with output of any length.
//
//   auto sum = Blake3::Sum256(data);                                  // 32 bytes
//   Blake3 h = Blake3::DeriveKey("shadowsocks 2022 session subkey");
//   h.Update(psk); h.Update(salt); h.Finalize(subkey);                // subkey.size() bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace core::common::crypto {

class Blake3 {
 public:
  // Plain hashing.
  Blake3();
  // Keyed hashing with a 32-byte key.
  static Blake3 Keyed(std::span<const uint8_t, 32> key);
  // Key derivation: the context string is hashed first; feed the key material with Update.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> in);
  // Writes out.size() bytes of output (any length; the first 32 are the usual digest).
  // The hasher keeps its state, so Update and Finalize may follow.
  void Finalize(std::span<uint8_t> out) const;

  static std::array<uint8_t, 32> Sum256(std::span<const uint8_t> in);
  // derive_key(context, material) cut or extended to out.size() bytes.
  static void DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

 private:
  Blake3(const uint32_t key[8], uint32_t flags);
  void pushChunkCV(const uint32_t cv[8], uint64_t totalChunks);

  // The chunk being filled.
  struct Chunk {
    uint32_t cv[8];
    uint64_t counter = 0;
    uint8_t block[64] = {};
    uint8_t blockLen = 0;
    uint8_t blocksCompressed = 0;
    uint32_t flags = 0;
    size_t Len() const { return size_t{64} * blocksCompressed + blockLen; }
    uint32_t StartFlag() const { return blocksCompressed == 0 ? 1u : 0u; }
  };
  uint32_t key_[8];
  uint32_t flags_;
  Chunk chunk_;
  uint32_t stack_[54][8];  // chaining values of completed subtrees (at most 54 for 2^64 bytes)
  uint8_t stackLen_ = 0;
};

}  // namespace core::common::crypto
