/*
 * Transforms single datagrams between caller-supplied buffers, either by plain copying or by XOR
 * with a pad hashed from the key and a per-datagram salt. The salt travels in front of the
 * payload, so a receiver needs only the same key, and lost or reordered datagrams do not affect
 * one another.
 */
#include "core/transport/hysteria/obfs/obfs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "core/common/crypto/hash.hpp"

namespace core::transport::hysteria::obfs {

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size()) return 0;
  std::copy(in.begin(), in.end(), out.begin());
  return in.size();
}

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t n = std::min(in.size(), out.size());
  std::copy_n(in.begin(), n, out.begin());
  return n;
}

XPlusObfuscator::XPlusObfuscator(std::vector<uint8_t> key)
    : Key(std::move(key)),
      RandSrc(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count())) {}

std::shared_ptr<XPlusObfuscator> NewXPlusObfuscator(std::string_view key) {
  return std::make_shared<XPlusObfuscator>(std::vector<uint8_t>(key.begin(), key.end()));
}

void XPlusObfuscator::xorWithPad(std::span<const uint8_t> salt, std::span<const uint8_t> in, uint8_t* out) const {
  // The key and the salt in one block on the stack (a key of any length fits the slow path).
  std::array<uint8_t, 256> stack;
  std::vector<uint8_t> heap;
  std::span<uint8_t> material;
  // With a 16-byte salt, keys of up to 240 bytes avoid a heap allocation per datagram.
  if (Key.size() + salt.size() <= stack.size()) {
    material = std::span<uint8_t>(stack.data(), Key.size() + salt.size());
  } else {
    heap.resize(Key.size() + salt.size());
    material = heap;
  }
  std::copy(Key.begin(), Key.end(), material.begin());
  std::copy(salt.begin(), salt.end(), material.begin() + static_cast<ptrdiff_t>(Key.size()));
  const auto pad = common::crypto::SHA256(material);
  // The pad is 32 bytes long, so payload byte 32 meets pad byte 0 again. XOR undoes itself, which
  // lets both directions share this method.
  for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ pad[i % pad.size()];
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size() + kXPlusSaltLen) return 0;
  {
    // Only the generator needs the lock; the key is merely read, so hashing runs outside it.
    std::lock_guard l(lk);
    // Two 8-byte draws fill the salt; its length has to stay a multiple of eight or the last copy
    // would run past it.
    for (size_t i = 0; i < kXPlusSaltLen; i += 8) {
      const uint64_t r = RandSrc();
      std::memcpy(out.data() + i, &r, 8);
    }
  }
  // The pad is computed from the salt just written to out, so the salt must come first. The
  // payload must not overlap those first 16 bytes, which are already overwritten.
  xorWithPad(out.first(kXPlusSaltLen), in, out.data() + kXPlusSaltLen);
  return in.size() + kXPlusSaltLen;
}

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // The first test also keeps the subtraction from wrapping on datagrams shorter than the salt.
  if (in.size() <= kXPlusSaltLen || out.size() < in.size() - kXPlusSaltLen) return 0;
  xorWithPad(in.first(kXPlusSaltLen), in.subspan(kXPlusSaltLen), out.data());
  return in.size() - kXPlusSaltLen;
}

}  // namespace core::transport::hysteria::obfs
