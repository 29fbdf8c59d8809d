#include "tunstack/netheader/netheader.hpp"

#include <immintrin.h>

#include <cstring>

namespace tunstack::netheader {

namespace {

using core::common::net::IPv4;
using core::common::net::IPv6;

// Eight big-endian words of p zero-extended into eight 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i widen16(const uint8_t* p) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  return _mm256_cvtepu16_epi32(_mm_shuffle_epi8(raw, swap));
}

using SumFn = uint32_t (*)(std::span<const uint8_t>);

SumFn chooseSum() { return HasAVX2() ? SumAVX2 : SumCompat; }

const SumFn chosen = chooseSum();

}  // namespace

uint32_t SumCompat(std::span<const uint8_t> b) {
  uint32_t s = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (i < b.size()) s += static_cast<uint32_t>(b[i]) << 8;
  return s;
}

__attribute__((target("avx2"))) uint32_t SumAVX2(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  const uint8_t* p = b.data();
  size_t n = b.size();
  __m256i acc = _mm256_setzero_si256();
  for (; n >= 64; p += 64, n -= 64) {
    const __m256i a = _mm256_add_epi32(widen16(p), widen16(p + 16));
    const __m256i c = _mm256_add_epi32(widen16(p + 32), widen16(p + 48));
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(a, c));
  }
  if (n >= 32) {
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(widen16(p), widen16(p + 16)));
    p += 32;
    n -= 32;
  }
  if (n >= 16) {
    acc = _mm256_add_epi32(acc, widen16(p));
    p += 16;
    n -= 16;
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint32_t s = 0;
  for (uint32_t v : lanes) s += v;
  for (; n >= 2; p += 2, n -= 2) s += static_cast<uint32_t>(p[0] << 8 | p[1]);
  if (n) s += static_cast<uint32_t>(p[0]) << 8;
  return s;
}

bool HasAVX2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

uint32_t Sum(std::span<const uint8_t> b) { return chosen(b); }

uint16_t Checksum(uint32_t initial, std::span<const uint8_t> b) {
  const uint32_t s = initial + Sum(b);
  uint32_t f = (s >> 16) + (s & 0xffff);
  f += f >> 16;
  return static_cast<uint16_t>(~f);
}

bool IPv4Packet::Valid() const {
  if (b.size() < 20 || (b[0] >> 4) != 4) return false;
  const size_t hl = HeaderLen();
  return hl >= 20 && TotalLen() >= hl && TotalLen() <= b.size();
}

IPv4 IPv4Packet::Source() const { return IPv4({b[12], b[13], b[14], b[15]}); }
IPv4 IPv4Packet::Destination() const { return IPv4({b[16], b[17], b[18], b[19]}); }

void IPv4Packet::SetSource(const IPv4& a) {
  const auto bytes = a.to_bytes();
  std::memcpy(&b[12], bytes.data(), 4);
}

void IPv4Packet::SetDestination(const IPv4& a) {
  const auto bytes = a.to_bytes();
  std::memcpy(&b[16], bytes.data(), 4);
}

uint32_t IPv4Packet::PseudoSum() const {
  const uint16_t transport = static_cast<uint16_t>(TotalLen() - HeaderLen());
  return SumCompat(b.subspan(12, 8)) + Protocol() + transport;
}

void IPv4Packet::ResetChecksum() {
  Put16(&b[10], 0);
  Put16(&b[10], Checksum(0, b.first(HeaderLen())));
}

void IPv4Packet::SetSourceIP(const core::common::net::IP& a) {
  if (a.is_v4()) return SetSource(a.to_v4());
  if (a.to_v6().is_v4_mapped()) SetSource(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
}

void IPv4Packet::SetDestinationIP(const core::common::net::IP& a) {
  if (a.is_v4()) return SetDestination(a.to_v4());
  if (a.to_v6().is_v4_mapped()) {
    SetDestination(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  }
}

bool IPv6Packet::Valid() const { return b.size() >= 40 && (b[0] >> 4) == 6 && 40u + PayloadLen() <= b.size(); }

IPv6 IPv6Packet::Source() const {
  IPv6::bytes_type a;
  std::memcpy(a.data(), &b[8], 16);
  return IPv6(a);
}

IPv6 IPv6Packet::Destination() const {
  IPv6::bytes_type a;
  std::memcpy(a.data(), &b[24], 16);
  return IPv6(a);
}

void IPv6Packet::SetSource(const IPv6& a) {
  const auto bytes = a.to_bytes();
  std::memcpy(&b[8], bytes.data(), 16);
}

void IPv6Packet::SetDestination(const IPv6& a) {
  const auto bytes = a.to_bytes();
  std::memcpy(&b[24], bytes.data(), 16);
}

uint32_t IPv6Packet::PseudoSum() const { return SumCompat(b.subspan(8, 32)) + NextHeader() + PayloadLen(); }

void TCPPacket::ResetChecksum(uint32_t pseudo) {
  Put16(&b[16], 0);
  Put16(&b[16], Checksum(pseudo, b));
}

void TCPPacket::SetPartialChecksum(uint32_t pseudo) { Put16(&b[16], static_cast<uint16_t>(~Checksum(pseudo, {}))); }

void UDPPacket::ResetChecksum(uint32_t pseudo) {
  Put16(&b[6], 0);
  const uint16_t c = Checksum(pseudo, b);
  Put16(&b[6], c == 0 ? 0xffff : c);
}

void ICMPPacket::ResetChecksum() {
  Put16(&b[2], 0);
  Put16(&b[2], Checksum(0, b));
}

void ICMPv6Packet::ResetChecksum(uint32_t pseudo) {
  Put16(&b[2], 0);
  Put16(&b[2], Checksum(pseudo, b));
}

}  // namespace tunstack::netheader
