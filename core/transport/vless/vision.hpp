// The Vision flow's pieces that need no stream: the frame with its padding, and the filter
// that watches the first packets of an inner TLS connection to learn its version and suite.
//
//   std::vector<uint8_t> out;
//   WriteWithPadding(out, data, CommandPaddingContinue, &userID);   // id, command, C, P, data, padding
//   filter.FilterTLS(data);  if (filter.EnableXTLS()) ...            // TLS 1.3 with a usable suite
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace core::transport::vless {

inline constexpr uint8_t CommandPaddingContinue = 0x00;
inline constexpr uint8_t CommandPaddingEnd = 0x01;
inline constexpr uint8_t CommandPaddingDirect = 0x02;

// The standard buffer: 32,768 bytes with 1,024 of head room in front, so 31,744 of data.
inline constexpr size_t visionBufferSize = 32768;
inline constexpr size_t visionHeadroom = 1024;
inline constexpr size_t visionMaxData = visionBufferSize - visionHeadroom;

using UserID = std::array<uint8_t, 16>;

// The padding length for content of length c: r + 900 - c with r in [0, 500) when c < 900,
// else 0.
uint16_t paddingLength(size_t contentLength);

// Appends one frame to out: the id when given, command, C, P, data, P padding bytes.
void WriteWithPadding(std::vector<uint8_t>& out, std::span<const uint8_t> data, uint8_t command, const UserID* id);

// The TLS 1.3 suite's name; "" for a suite not in the table.
std::string cipherSuiteName(uint16_t suite);

// What the first packets of each direction told about the inner connection. Both directions
// call FilterTLS; every field is read and written under one lock.
class TLSFilter {
 public:
  // Examines one packet; returns the position of the record prefix found, -1 for none.
  int FilterTLS(std::span<const uint8_t> b);

  bool IsTLS() const;
  bool EnableXTLS() const;
  int PacketsToFilter() const;
  // Vision ends for the stream: nothing more is examined.
  void Stop();

 private:
  mutable std::mutex mu_;
  int packetsToFilter_ = 6;
  bool isTLS_ = false;
  bool enableXTLS_ = false;
  uint16_t cipher_ = 0;
  int remainingServerHello_ = 0;
};

}  // namespace core::transport::vless
