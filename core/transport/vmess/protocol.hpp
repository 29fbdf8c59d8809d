// VMess identities, key derivation and request/response headers.
//
//   auto id = ParseUserID("b831381d-6324-4d53-ad4f-8cda48b30811");   // or any text: name-based
//   auto key = CmdKey(*id);
//   RequestHeader h{.Security = SecurityAES128GCM, .Command = CommandTCP, .Target = addr};
//   auto wire = SealAEADRequest(key, h, time(nullptr));               // what the client sends
//
// User ids are credentials: nothing here puts one into an error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::transport::vmess {

namespace socks5 = transport::socks5;

using ID = std::array<uint8_t, 16>;
using Key16 = std::array<uint8_t, 16>;

// Security codes (the low nibble of the command section's byte 35).
inline constexpr uint8_t SecurityAES128CFB = 1;
inline constexpr uint8_t SecurityAuto = 2;
inline constexpr uint8_t SecurityAES128GCM = 3;
inline constexpr uint8_t SecurityChaCha20Poly1305 = 4;
inline constexpr uint8_t SecurityNone = 5;
inline constexpr uint8_t SecurityZero = 6;

inline constexpr uint8_t OptionChunkStream = 0x01;
inline constexpr uint8_t OptionChunkMasking = 0x04;
inline constexpr uint8_t OptionGlobalPadding = 0x08;
inline constexpr uint8_t OptionAuthenticatedLength = 0x10;

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 2;
inline constexpr uint8_t CommandMux = 3;

// A user id text as the 16 bytes of its UUID; a text that is not a UUID becomes the name-based
// (version 5) UUID of the text under the nil namespace. Fails for the empty text.
Result<ID> ParseUserID(std::string_view text);
// The key of the command section: MD5(ID || fixed salt).
Key16 CmdKey(const ID& id);
// The legacy alter ids of a user: n digests chained from its id.
std::vector<ID> AlterIDs(const ID& id, size_t n);

// The security code for a configured name ("auto" resolved for this machine), or an error for
// an unknown name. "zero" is the raw body with security none (what every peer accepts).
struct SecurityChoice {
  uint8_t Code = 0;
  bool Raw = false;  // no chunk stream
};
Result<SecurityChoice> ParseSecurity(std::string_view name);

// The nested-HMAC key derivation of the AEAD parts: 32 bytes.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);
Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);

uint32_t FNV1a(std::span<const uint8_t> b);
uint32_t CRC32(std::span<const uint8_t> b);

inline std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The command section's fields.
struct RequestHeader {
  uint8_t Version = 1;
  Key16 BodyIV{};
  Key16 BodyKey{};
  uint8_t ResponseAuth = 0;
  uint8_t Options = 0;
  uint8_t Padding = 0;  // 0..15 random bytes before the checksum
  uint8_t Security = 0;
  uint8_t Command = 0;
  socks5::Addr Target;  // absent for Mux
};

// Command section bytes (with its FNV checksum); fails for an address that cannot be encoded.
Result<std::vector<uint8_t>> EncodeCommand(const RequestHeader& h);
// Parses a whole command section and checks its checksum.
Result<RequestHeader> DecodeCommand(std::span<const uint8_t> b);
// How long the command section is, from as much of its front as is known: 0 when more bytes
// are needed to tell, SIZE_MAX for a malformed front.
size_t CommandLength(std::span<const uint8_t> front);

// The auth id: encrypted (time, random, CRC32) under the user's auth-id key.
std::array<uint8_t, 16> SealAuthID(const Key16& cmdKey, int64_t unixTime, std::span<const uint8_t, 4> random);
// The AES key of a user's auth ids (kept by servers, so each request costs one block per user).
Key16 AuthIDKey(const Key16& cmdKey);
std::optional<int64_t> OpenAuthIDWithKey(const Key16& authKey, std::span<const uint8_t, 16> eauid);
// The plaintext time of an auth id for that user, or nothing when its CRC does not match.
std::optional<int64_t> OpenAuthID(const Key16& cmdKey, std::span<const uint8_t, 16> eauid);

// The whole AEAD request header: auth id, sealed length, connection nonce, sealed command.
Result<std::vector<uint8_t>> SealAEADRequest(const Key16& cmdKey, const RequestHeader& h, int64_t unixTime);
// The same from a ready command section and given randomness (4 auth-id bytes, 8 nonce bytes).
std::vector<uint8_t> SealAEADRequest(const Key16& cmdKey, std::span<const uint8_t> command, int64_t unixTime,
                                     std::span<const uint8_t, 4> random, std::span<const uint8_t, 8> nonce);
// The whole legacy request header: HMAC-MD5(authID, time) then the CFB-encrypted command.
Result<std::vector<uint8_t>> SealLegacyRequest(const ID& authID, const Key16& cmdKey, const RequestHeader& h,
                                               int64_t unixTime);
// The CFB IV of a legacy command section: MD5 of the time written four times.
Key16 LegacyCommandIV(int64_t unixTime);

// Opens the sealed length (18 bytes) or command (length + 16 bytes) of an AEAD request.
Result<uint16_t> OpenAEADLength(const Key16& cmdKey, std::span<const uint8_t, 16> eauid,
                                std::span<const uint8_t, 8> nonce, std::span<const uint8_t> sealed);
Result<std::vector<uint8_t>> OpenAEADCommand(const Key16& cmdKey, std::span<const uint8_t, 16> eauid,
                                             std::span<const uint8_t, 8> nonce, std::span<const uint8_t> sealed);

// The response body key and IV for a request's: SHA-256 halves (AEAD) or MD5 (legacy).
std::pair<Key16, Key16> ResponseKeys(const Key16& reqKey, const Key16& reqIV, bool aead);
// The AEAD response header: sealed length (18 bytes) then sealed header.
std::vector<uint8_t> SealAEADResponse(const Key16& respKey, const Key16& respIV, std::span<const uint8_t> header);
Result<uint16_t> OpenAEADResponseLength(const Key16& respKey, const Key16& respIV, std::span<const uint8_t> sealed);
Result<std::vector<uint8_t>> OpenAEADResponse(const Key16& respKey, const Key16& respIV,
                                              std::span<const uint8_t> sealed);

extern const Error ErrAuth;          // "vmess: authentication failed"
extern const Error ErrHeader;        // "vmess: malformed header"
extern const Error ErrResponseAuth;  // "vmess: unexpected response header"

}  // namespace core::transport::vmess
