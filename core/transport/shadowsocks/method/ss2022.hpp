// The 2022 methods (BLAKE3 key derivation, timestamps, replay protection): what the client
// method and the server service share.
//
//   auto k = Parse2022Key("2022-blake3-aes-128-gcm", base64Key);   // Result<key2022>
//   SessionSubkey(k->psk, salt, out);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/common/crypto/cipher.hpp"
#include "core/transport/shadowsocks/method/method.hpp"

namespace core::transport::shadowsocks::method {

namespace crypto = common::crypto;

inline constexpr uint8_t kHeaderTypeClient = 0;
inline constexpr uint8_t kHeaderTypeServer = 1;
inline constexpr int64_t kMaxTimeDiff = 30;  // seconds either way
inline constexpr size_t kMaxPadding = 900;
inline constexpr size_t kFixedHeader = 1 + 8 + 2;
inline constexpr std::chrono::seconds kSaltKeep{60};

struct key2022 {
  std::vector<uint8_t> psk;                 // the user key: it keys every session
  std::vector<std::vector<uint8_t>> ipsks;  // identity keys before it, outermost first (AES only)
  crypto::AEADKind kind;                    // AES-GCM or ChaCha20-Poly1305 for streams and AES sessions
  bool xchachaUDP;                          // the ChaCha method seals datagrams with XChaCha20-Poly1305 and the PSK
};

// The password is one or more keys separated by ":", each standard base64 of exactly the
// method's key length (16 for aes-128, 32 otherwise); all but the last are identity keys, which
// only the AES methods take.
Result<key2022> Parse2022Key(std::string_view method, std::string_view password);

// derive_key("shadowsocks 2022 session subkey", psk || salt), out.size() bytes.
void SessionSubkey(std::span<const uint8_t> psk, std::span<const uint8_t> salt, std::span<uint8_t> out);
// The AEAD of a session: keyed with the session subkey.
Result<crypto::AEADPtr> SessionAEAD(const key2022& k, std::span<const uint8_t> salt);

// The identity header of a stream for identity key ipsk: AES(derive_key("shadowsocks 2022
// identity subkey", ipsk || salt), BLAKE3(next)[0..16]).
std::array<uint8_t, 16> StreamIdentity(std::span<const uint8_t> ipsk, std::span<const uint8_t> salt,
                                       std::span<const uint8_t> next);
// The identity header of a datagram: AES(ipsk, BLAKE3(next)[0..16] XOR the separate header).
std::array<uint8_t, 16> PacketIdentity(std::span<const uint8_t> ipsk, const uint8_t separate[16],
                                       std::span<const uint8_t> next);
// BLAKE3(key)[0..16], what an identity header carries.
std::array<uint8_t, 16> KeyHash(std::span<const uint8_t> key);

// Seconds since the Unix epoch by the process clock.
uint64_t UnixNow();
// ts lies within kMaxTimeDiff seconds of now, either way; any two 64-bit values compare
// without overflow (a peer may send any timestamp).
constexpr bool TimeWithin(uint64_t ts, uint64_t now) {
  const uint64_t diff = ts >= now ? ts - now : now - ts;
  return diff <= static_cast<uint64_t>(kMaxTimeDiff);
}
// The same against UnixNow(): the check of every timestamp a peer sends, request or reply.
bool TimeValid(uint64_t ts);

void PutU16(uint8_t* p, uint16_t v);
void PutU64(uint8_t* p, uint64_t v);
uint16_t U16(const uint8_t* p);
uint64_t U64(const uint8_t* p);

// A replay filter for packet ids: the newest id seen and a 64-id window behind it.
class slidingWindow {
 public:
  // True when id is new (neither seen nor too old).
  bool Check(uint64_t id) const;
  // Records id (after the packet proved genuine).
  void Update(uint64_t id);

 private:
  uint64_t last_ = 0;
  uint64_t bits_ = 0;  // bit i: last_ - i seen
  bool any_ = false;
};

// Salts of accepted requests, kept kSaltKeep; exact (no false positives). Look-up, insertion
// and expiry each take constant time (expiry amortised), however many salts the window holds.
class saltPool {
 public:
  // False when salt was seen within kSaltKeep; otherwise records it.
  bool CheckAndAdd(std::span<const uint8_t> salt);
  // How many salts are kept now.
  size_t Size();

 private:
  // Forgets the salts older than kSaltKeep (the oldest stand first in order_).
  void expire(std::chrono::steady_clock::time_point now);

  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;  // oldest first
};

Result<MethodPtr> New2022Method(std::string_view name, std::string_view password);

}  // namespace core::transport::shadowsocks::method
