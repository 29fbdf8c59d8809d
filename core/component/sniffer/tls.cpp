// The server name of a ClientHello. Every length in the message is the client's word only:
// each one is checked against the bytes left before anything is skipped or copied.
#include <cstddef>

#include "core/component/sniffer/sniffer.hpp"

namespace core::component::sniffer {

const Error errNotTLS = Error::Sentinel("not TLS header");
const Error errNotClientHello = Error::Sentinel("not client hello");

namespace {

constexpr uint8_t kHandshake = 22;
constexpr size_t kRecordHeader = 5;
// Handshake type (1), length (3), client version (2) and random (32) precede the session id.
constexpr size_t kSessionIDOffset = 38;
constexpr size_t kMinClientHello = 42;
constexpr size_t kMaxSessionID = 32;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;

uint16_t be16(std::span<const uint8_t> b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// The server-name extension's body: a 2-byte list length, then entries of type, 2-byte length
// and name. Some name, or nothing when the list holds no host name.
Result<std::optional<std::string>> readServerName(std::span<const uint8_t> ext) {
  if (ext.size() < 2) return Fail(errNotClientHello);
  if (size_t{be16(ext)} + 2 != ext.size()) return Fail(errNotClientHello);
  auto list = ext.subspan(2);
  while (!list.empty()) {
    if (list.size() < 3) return Fail(errNotClientHello);
    const uint8_t type = list[0];
    const size_t len = be16(list.subspan(1));
    list = list.subspan(3);
    if (len > list.size()) return Fail(errNotClientHello);
    auto name = list.first(len);
    list = list.subspan(len);
    if (type != kHostNameType) continue;
    if (!name.empty() && name.back() == '.') return Fail(errNotClientHello);
    return std::optional<std::string>(std::string(name.begin(), name.end()));
  }
  return std::optional<std::string>();
}

}  // namespace

Result<std::string> ReadClientHello(std::span<const uint8_t> data) {
  if (data.size() < kMinClientHello) return Fail(ErrNoClue);

  // Session id.
  const size_t sessionID = data[kSessionIDOffset];
  if (sessionID > kMaxSessionID || data.size() < kSessionIDOffset + 1 + sessionID) return Fail(ErrNoClue);
  auto rest = data.subspan(kSessionIDOffset + 1 + sessionID);

  // Cipher suites: two bytes each.
  if (rest.size() < 2) return Fail(ErrNoClue);
  const size_t suites = be16(rest);
  if (suites % 2 == 1 || rest.size() < 2 + suites) return Fail(errNotClientHello);
  rest = rest.subspan(2 + suites);

  // Compression methods.
  if (rest.empty()) return Fail(ErrNoClue);
  const size_t methods = rest[0];
  if (rest.size() < 1 + methods) return Fail(ErrNoClue);
  rest = rest.subspan(1 + methods);

  // Extensions: the block's length must account for exactly the bytes after it.
  if (rest.size() < 2) return Fail(errNotClientHello);
  if (be16(rest) != rest.size() - 2) return Fail(errNotClientHello);
  rest = rest.subspan(2);

  while (!rest.empty()) {
    if (rest.size() < 4) return Fail(errNotClientHello);
    const uint16_t type = be16(rest);
    const size_t len = be16(rest.subspan(2));
    rest = rest.subspan(4);
    if (len > rest.size()) return Fail(errNotClientHello);
    auto ext = rest.first(len);
    rest = rest.subspan(len);
    if (type != kServerNameExtension) continue;
    auto name = readServerName(ext);
    if (!name) return Fail(name.error());
    if (*name) return std::move(**name);
  }
  return Fail(errNotTLS);
}

Result<std::string> SniffTLS(std::span<const uint8_t> bytes) {
  if (bytes.size() < kRecordHeader) return Fail(ErrNoClue);
  if (bytes[0] != kHandshake || bytes[1] != 3) return Fail(errNotTLS);
  // Only this one record is read; one that has not fully arrived is not sniffed.
  const size_t len = be16(bytes.subspan(3));
  if (bytes.size() < kRecordHeader + len) return Fail(ErrNoClue);
  return ReadClientHello(bytes.subspan(kRecordHeader, len));
}

Result<std::string> TLSSniffer::SniffTCP(std::span<const uint8_t> bytes) const { return SniffTLS(bytes); }

}  // namespace core::component::sniffer
