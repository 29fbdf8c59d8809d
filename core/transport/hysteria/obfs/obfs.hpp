// The obfuscators a Hysteria client applies to every datagram below QUIC: a pass-through one,
// and XPlus, which puts a 16-byte random salt in front and XORs the payload with
// SHA-256(key || salt) repeated.
//
//   auto x = NewXPlusObfuscator("secret");
//   size_t n = x->Obfuscate(payload, out);       // payload.size() + 16 bytes in out
//   size_t m = x->Deobfuscate(datagram, plain);  // 0 for a datagram that is too short
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace core::transport::hysteria::obfs {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // The plain payload of one received datagram in out; its length, 0 when the datagram is not
  // valid or does not fit.
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // The datagram to send for payload in; its length, 0 when out has no room for it.
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // The bytes a datagram carries beyond its payload.
  virtual size_t Overhead() const = 0;
};
using ObfuscatorPtr = std::shared_ptr<Obfuscator>;

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Overhead() const override { return 0; }
};

inline constexpr size_t kXPlusSaltLen = 16;

class XPlusObfuscator final : public Obfuscator {
 public:
  explicit XPlusObfuscator(std::vector<uint8_t> key);
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Overhead() const override { return kXPlusSaltLen; }

 private:
  void xorWithPad(std::span<const uint8_t> salt, std::span<const uint8_t> in, uint8_t* out) const;

  std::vector<uint8_t> Key;
  std::mutex lk;  // guards RandSrc: one obfuscator serves every connection of a proxy
  std::mt19937_64 RandSrc;
};

std::shared_ptr<XPlusObfuscator> NewXPlusObfuscator(std::string_view key);

}  // namespace core::transport::hysteria::obfs
