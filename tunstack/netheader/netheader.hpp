// In-place edits of IP packets for the system stack: addresses, and the Internet checksum
// (RFC 1071) of IPv4 headers, TCP segments, UDP datagrams and ICMP/ICMPv6 messages with the
// pseudo-header sums of IPv4 and IPv6. The word sum runs on AVX2 when the processor has it.
//
//   IPv4Packet ip{bytes};
//   TCPPacket tcp{ip.Payload()};
//   tcp.ResetChecksum(ip.PseudoSum());
//   ip.ResetChecksum();
#pragma once

#include <cstdint>
#include <span>

#include "core/common/net/addr.hpp"

namespace tunstack::netheader {

// The word sum: big-endian 16-bit words added into 32 bits (modulo 2^32); an odd last byte
// counts as the high byte of a word.
uint32_t SumCompat(std::span<const uint8_t> b);
// The same result on AVX2; call it only where the processor has AVX2 (HasAVX2).
uint32_t SumAVX2(std::span<const uint8_t> b);
bool HasAVX2();
// The routine chosen once for this processor.
uint32_t Sum(std::span<const uint8_t> b);

// The 16-bit Internet checksum of initial plus the word sum of b, folded and complemented.
uint16_t Checksum(uint32_t initial, std::span<const uint8_t> b);

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A whole IPv4 packet from its first header byte. The accessors assume Valid().
struct IPv4Packet {
  std::span<uint8_t> b;

  // At least a 20-byte header whose declared header and total lengths fit the bytes.
  bool Valid() const;
  size_t HeaderLen() const { return static_cast<size_t>(b[0] & 0x0f) * 4; }
  uint16_t TotalLen() const { return Get16(&b[2]); }
  uint8_t Protocol() const { return b[9]; }
  // From the end of the header to the total length.
  std::span<uint8_t> Payload() const { return b.subspan(HeaderLen(), TotalLen() - HeaderLen()); }
  core::common::net::IPv4 Source() const;
  core::common::net::IPv4 Destination() const;
  void SetSource(const core::common::net::IPv4& a);
  void SetDestination(const core::common::net::IPv4& a);
  // Source and destination, protocol and transport length, unfolded.
  uint32_t PseudoSum() const;
  void ResetChecksum();
  // IPv4 and IPv4-mapped IPv6 addresses go into the source field; any other changes nothing.
  void SetSourceIP(const core::common::net::IP& a);
  // The same for the destination field.
  void SetDestinationIP(const core::common::net::IP& a);
  core::common::net::IP SourceIP() const { return core::common::net::IP(Source()); }
  core::common::net::IP DestinationIP() const { return core::common::net::IP(Destination()); }
  // The total length for a packet of `whole` bytes.
  void SetLength(size_t whole) { Put16(&b[2], static_cast<uint16_t>(whole)); }
};

// A whole IPv6 packet; the transport part starts at byte 40 (extension headers not followed).
struct IPv6Packet {
  std::span<uint8_t> b;

  // A 40-byte header and a payload length that fits the bytes.
  bool Valid() const;
  uint16_t PayloadLen() const { return Get16(&b[4]); }
  uint8_t NextHeader() const { return b[6]; }
  std::span<uint8_t> Payload() const { return b.subspan(40, PayloadLen()); }
  core::common::net::IPv6 Source() const;
  core::common::net::IPv6 Destination() const;
  void SetSource(const core::common::net::IPv6& a);
  void SetDestination(const core::common::net::IPv6& a);
  uint32_t PseudoSum() const;
  // IPv6 addresses go into the field; any other changes nothing.
  void SetSourceIP(const core::common::net::IP& a) {
    if (a.is_v6()) SetSource(a.to_v6());
  }
  void SetDestinationIP(const core::common::net::IP& a) {
    if (a.is_v6()) SetDestination(a.to_v6());
  }
  core::common::net::IP SourceIP() const { return core::common::net::IP(Source()); }
  core::common::net::IP DestinationIP() const { return core::common::net::IP(Destination()); }
  // The payload length for a packet of `whole` bytes.
  void SetLength(size_t whole) { Put16(&b[4], static_cast<uint16_t>(whole - 40)); }
  // IPv6 has no header checksum: nothing to do, so that code for both families reads alike.
  void ResetChecksum() {}
};

// Transport parts, from their first header byte to the end of the payload.
struct TCPPacket {
  std::span<uint8_t> b;
  bool Valid() const { return b.size() >= 20; }
  uint16_t SourcePort() const { return Get16(&b[0]); }
  uint16_t DestinationPort() const { return Get16(&b[2]); }
  void SetSourcePort(uint16_t p) { Put16(&b[0], p); }
  void SetDestinationPort(uint16_t p) { Put16(&b[2], p); }
  void ResetChecksum(uint32_t pseudo);
  // For a segment whose checksum is left to be filled in by the kernel: the field holds only
  // the folded pseudo-header sum.
  void SetPartialChecksum(uint32_t pseudo);
};

struct UDPPacket {
  std::span<uint8_t> b;
  bool Valid() const { return b.size() >= 8; }
  uint16_t SourcePort() const { return Get16(&b[0]); }
  uint16_t DestinationPort() const { return Get16(&b[2]); }
  uint16_t Length() const { return Get16(&b[4]); }
  void SetSourcePort(uint16_t p) { Put16(&b[0], p); }
  void SetDestinationPort(uint16_t p) { Put16(&b[2], p); }
  void SetLength(uint16_t l) { Put16(&b[4], l); }
  // A sum that comes out as zero is written 0xFFFF: zero means "no checksum" in UDP.
  void ResetChecksum(uint32_t pseudo);
};

struct ICMPPacket {
  std::span<uint8_t> b;
  bool Valid() const { return b.size() >= 8; }
  void ResetChecksum();
};

struct ICMPv6Packet {
  std::span<uint8_t> b;
  bool Valid() const { return b.size() >= 8; }
  void ResetChecksum(uint32_t pseudo);
};

}  // namespace tunstack::netheader
