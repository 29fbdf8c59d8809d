// QUIC packet protection: the keys of one direction at one encryption level, derived from a
// TLS secret, sealing and opening packet payloads (AEAD) and masking the header's first byte
// and packet number. OpenSSL does the cryptography; each key keeps its cipher contexts, so a
// packet costs no allocation.
//
//   auto k = PacketKey::Make(Suite::AES128GCM, secret);           // Result<PacketKey>
//   size_t n = k->Protect(pkt, pnOffset, pnLen, payloadLen, pn);   // header | payload | tag
//   auto h = k->Unprotect(pkt, pnOffset, largestPN);               // Result<Opened>
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"

namespace core::transport::quic::wire {

using common::errors::Error;
using common::errors::Result;
using common::errors::Status;

// The TLS 1.3 cipher suites QUIC runs on.
enum class Suite { AES128GCM, AES256GCM, ChaCha20Poly1305 };

constexpr size_t kTagLen = 16;
constexpr size_t kSampleLen = 16;

// The suite's hash length: the length of its secrets.
size_t SecretLen(Suite s);

// HKDF-Expand-Label of TLS 1.3 with an empty context, on the suite's hash.
Status ExpandLabel(Suite s, std::span<const uint8_t> secret, std::string_view label, std::span<uint8_t> out);

// The Initial secrets of version 1 for the client's first destination connection id.
struct InitialSecrets {
  std::array<uint8_t, 32> Client{}, Server{};
};
Result<InitialSecrets> DeriveInitialSecrets(std::span<const uint8_t> dcid);

// A packet opened in place: the header is in the clear, the payload decrypted.
struct Opened {
  uint64_t PacketNumber = 0;
  size_t HeaderLen = 0;   // up to and including the packet number
  size_t PayloadLen = 0;  // the plaintext right after the header
  uint8_t FirstByte = 0;  // unmasked
};

class PacketKey {
 public:
  PacketKey();
  ~PacketKey();
  PacketKey(PacketKey&&) noexcept;
  PacketKey& operator=(PacketKey&&) noexcept;

  static Result<PacketKey> Make(Suite s, std::span<const uint8_t> secret);
  // The key of the next key phase ("quic ku"); it keeps this key's header protection.
  Result<PacketKey> Next() const;

  Suite CipherSuite() const { return suite_; }
  std::span<const uint8_t> Secret() const { return {secret_.data(), secret_.size()}; }
  std::span<const uint8_t> Key() const { return {key_.data(), key_.size()}; }
  std::span<const uint8_t> IV() const { return {iv_.data(), iv_.size()}; }

  // Seals the payload in place behind a header of pnOffset + pnLen bytes and masks the header:
  // pkt holds the header, then payloadLen bytes of plaintext, then room for the tag. Returns
  // the packet's length. The payload must be long enough for the header-protection sample
  // (4 - pnLen + 16 bytes at least).
  Result<size_t> Protect(std::span<uint8_t> pkt, size_t pnOffset, size_t pnLen, size_t payloadLen, uint64_t pn);
  // Unmasks the header of the packet in pkt (pnOffset: where the packet number starts; pkt
  // ends where the packet ends) and opens the payload in place. largest is the largest packet
  // number received in this space so far (-1 for none). A packet that fails to open is to be
  // dropped: its bytes before the tag are no longer what came (the tag is, for a stateless
  // reset's check).
  Result<Opened> Unprotect(std::span<uint8_t> pkt, size_t pnOffset, int64_t largest);

  // The five-byte header-protection mask for a sample.
  Result<std::array<uint8_t, 5>> Mask(std::span<const uint8_t, kSampleLen> sample);
  // AEAD alone: seals in[0..n) into out (n + 16 bytes) with the header as associated data.
  Status Seal(uint64_t pn, std::span<const uint8_t> header, std::span<const uint8_t> in, std::span<uint8_t> out);
  // Opens in (ciphertext and tag) into out (in.size() - 16 bytes); fails on a bad tag.
  Status Open(uint64_t pn, std::span<const uint8_t> header, std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  struct Ctx;
  static Result<PacketKey> fromParts(Suite s, std::span<const uint8_t> secret, std::span<const uint8_t> hp);
  void nonce(uint64_t pn, uint8_t out[12]) const;

  Suite suite_ = Suite::AES128GCM;
  std::vector<uint8_t> secret_, key_, iv_, hp_;
  std::unique_ptr<Ctx> ctx_;
};

// The integrity tag of a Retry packet (its bytes up to the tag) for the client's first
// destination id.
Result<std::array<uint8_t, kTagLen>> RetryIntegrityTag(std::span<const uint8_t> originalDCID,
                                                       std::span<const uint8_t> retryWithoutTag);

// The full packet number from its truncated form (pnLen bytes) and the largest received.
uint64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t pnLen);
// How many bytes encode pn given the largest acknowledged (-1 for none).
size_t PacketNumberLen(uint64_t pn, int64_t largestAcked);

}  // namespace core::transport::quic::wire
