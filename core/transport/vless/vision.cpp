/*
 * Builds padded Vision frames and inspects the early packets of an inner TLS connection. FilterTLS
 * works on a budget of packets shared by both directions: it marks the stream as TLS, remembers
 * the suite of the ServerHello, and searches that record, over several packets if need be, for the
 * TLS 1.3 extension. The verdict sets the budget to zero, and the getters read the result under
 * the same lock.
 */
#include "core/transport/vless/vision.hpp"

#include <algorithm>
#include <random>

#include "core/log/log.hpp"

namespace core::transport::vless {

namespace {

// Padding only disguises lengths: the non-cryptographic generator serves.
uint32_t randBelow(uint32_t n) {
  // One engine per thread needs no lock. n must be at least 1, since n - 1 would wrap.
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(engine);
}

constexpr uint8_t tls13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
constexpr uint8_t serverHandshakePrefix[] = {0x16, 0x03, 0x03};
constexpr uint8_t clientHandshakePrefix[] = {0x16, 0x03};

int find(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : static_cast<int>(it - hay.begin());
}

}  // namespace

// Content and padding together come to 900 to 1,399 bytes, so 517 bytes of content get 383 to 882
// of padding.
uint16_t paddingLength(size_t contentLength) {
  if (contentLength >= 900) return 0;
  return static_cast<uint16_t>(randBelow(500) + 900 - contentLength);
}

// Both lengths travel as two bytes, high byte first, so data must not exceed 65,535 bytes.
void WriteWithPadding(std::vector<uint8_t>& out, std::span<const uint8_t> data, uint8_t command, const UserID* id) {
  const uint16_t padding = paddingLength(data.size());
  if (id) out.insert(out.end(), id->begin(), id->end());
  out.push_back(command);
  out.push_back(static_cast<uint8_t>(data.size() >> 8));
  out.push_back(static_cast<uint8_t>(data.size()));
  out.push_back(static_cast<uint8_t>(padding >> 8));
  out.push_back(static_cast<uint8_t>(padding));
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + padding, 0);
  log::Debugln("XTLS Vision write padding1: command=%v, payloadLen=%v, paddingLen=%v", int(command), data.size(),
               int(padding));
}

std::string cipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x1305:
      return "TLS_AES_128_CCM_8_SHA256";
    default:
      return "";
  }
}

int TLSFilter::FilterTLS(std::span<const uint8_t> b) {
  std::lock_guard l(mu_);
  if (packetsToFilter_ <= 0) return 0;
  --packetsToFilter_;
  const size_t size = b.size();
  int p = find(b, serverHandshakePrefix);
  if (p >= 0 && size >= size_t(p) + 5 && p == 0) {
    isTLS_ = true;
    if (size > 5 && b[5] == 0x02) {  // ServerHello
      // The record length leaves out its own header, hence the 5. The count outlives this call, so
      // later packets continue the search.
      remainingServerHello_ = ((int(b[p + 3]) << 8) | b[p + 4]) + 5;
      if (size >= size_t(p) + 79 && remainingServerHello_ >= 79) {
        // Byte 43 follows 5 bytes of record header, 4 of handshake header, 2 of version and 32 of
        // random. With a 32-byte session id the suite is at bytes 76 and 77.
        const size_t sessionIdLen = b[p + 43];
        const size_t at = p + 44 + sessionIdLen;
        if (at + 2 <= size) cipher_ = static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
      }
    }
  } else if (p < 0) {
    // Two bytes suffice here because a ClientHello may carry another minor version, such as 16 03
    // 01.
    p = find(b, clientHandshakePrefix);
    if (p >= 0 && size > size_t(p) + 5 && b[p + 5] == 0x01) isTLS_ = true;  // ClientHello
  }
  if (remainingServerHello_ > 0) {
    const size_t start = p >= 0 ? size_t(p) : 0;
    size_t end = size;
    // A 93-byte hello of which 80 bytes arrived leaves 13 to look for in the next packet.
    if (start + remainingServerHello_ > size) {
      remainingServerHello_ -= static_cast<int>(size - start);
    } else {
      end = start + remainingServerHello_;
      remainingServerHello_ = 0;
    }
    auto range = b.subspan(std::min(start, size), end - std::min(start, size));
    if (find(range, tls13SupportedVersions) >= 0) {
      // A suite without a name, or 0x1305, still ends the filtering but leaves the direct copy
      // off.
      if (!cipherSuiteName(cipher_).empty() && cipher_ != 0x1305) enableXTLS_ = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d， CipherSuite=%s", size, cipherSuiteName(cipher_));
      packetsToFilter_ = 0;
      return p;
    }
    // The whole hello has passed without the extension, so the version is below 1.3.
    if (remainingServerHello_ == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", size);
      packetsToFilter_ = 0;
      return p;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength=%d, remainingServerHelloBytes=%d", size,
                 remainingServerHello_);
  }
  if (packetsToFilter_ <= 0) log::Debugln("XTLS Vision stop filtering");
  return p;
}

bool TLSFilter::IsTLS() const {
  std::lock_guard l(mu_);
  return isTLS_;
}

bool TLSFilter::EnableXTLS() const {
  std::lock_guard l(mu_);
  return enableXTLS_;
}

int TLSFilter::PacketsToFilter() const {
  std::lock_guard l(mu_);
  return packetsToFilter_;
}

void TLSFilter::Stop() {
  std::lock_guard l(mu_);
  packetsToFilter_ = 0;
}

}  // namespace core::transport::vless
