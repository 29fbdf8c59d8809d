/*
 * Checks packet protection against fixed expected bytes, so an error that sealing and opening
 * share still shows as a mismatch. A secret becomes a PacketKey, which seals a packet in place;
 * the result is compared as hex and the same buffer is then opened again. Packet number coding
 * needs no key and is checked by itself. Each Result is asserted before its value is used.
 */
#include "core/transport/quic/wire/protection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/common/format/format.hpp"

namespace core::transport::quic::wire {
namespace {

// Turns each pair of hex digits into one byte, so "4200" gives 0x42 and 0x00. An odd digit at the
// end is dropped, and std::stoi throws if a pair does not start with a hex digit.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string toHex(std::span<const uint8_t> b) {
  std::string out;
  for (auto c : b) out += Sprintf("%02x", c);
  return out;
}

// The published version-1 examples: the Initial keys of both sides for the client's first
// destination id 8394c8f03e515708.
TEST(QuicProtection, InitialKeys) {
  auto s = DeriveInitialSecrets(hex("83987db708c8b0e3"));
  ASSERT_TRUE(s);
  EXPECT_EQ(toHex(s->Client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(toHex(s->Server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  auto c = PacketKey::Make(Suite::AES128GCM, s->Client);
  ASSERT_TRUE(c);
  EXPECT_EQ(toHex(c->Key()), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(toHex(c->IV()), "fa044b2f42a3fd3b46fb255c");
  auto v = PacketKey::Make(Suite::AES128GCM, s->Server);
  ASSERT_TRUE(v);
  EXPECT_EQ(toHex(v->Key()), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(toHex(v->IV()), "0ac1493ca1905853b0bba03e");

  // Header protection masks of the client's and the server's example packets.
  auto cm = c->Mask(std::span<const uint8_t, 16>(hex("d1b1c98dd7689fb8ec11d242b123dc9b").data(), 16));
  ASSERT_TRUE(cm);
  EXPECT_EQ(toHex(*cm), "437b9aec36");
  // This sample is the 16 bytes at offset 22 of the packet in the next test. The vector made by
  // hex lives until the end of the statement, so the span is valid for this call only.
  auto sm = v->Mask(std::span<const uint8_t, 16>(hex("2cd0991cd25b0aac406a5816b6394100").data(), 16));
  ASSERT_TRUE(sm);
  EXPECT_EQ(toHex(*sm), "2ec0d8356a");
}

// The server's example Initial (an ACK and the ServerHello in CRYPTO), protected byte for byte
// and opened again.
TEST(QuicProtection, ServerInitialPacket) {
  auto s = DeriveInitialSecrets(hex("83987db708c8b0e3"));
  ASSERT_TRUE(s);
  auto k = PacketKey::Make(Suite::AES128GCM, s->Server);
  ASSERT_TRUE(k);
  const auto header = hex("c1000000010008f067a5502a4262b50040750001");
  const auto payload = hex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e0033"
      "0024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304");
  std::vector<uint8_t> pkt = header;
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  pkt.resize(pkt.size() + kTagLen);
  // The packet number is the last 2 of the header's 20 bytes, so it starts at 18 and the sample at
  // 18 + 4 = 22. With the mask 2ec0d8356a, the first byte becomes c1 ^ (2e & 0f) = cf and the
  // number 0001 becomes c0d9.
  auto n = k->Protect(pkt, header.size() - 2, 2, payload.size(), 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(
      toHex(pkt),
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5ede"
      "4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06ed"
      "bb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");

  auto opened = k->Unprotect(pkt, header.size() - 2, 0);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->PacketNumber, 1u);
  EXPECT_EQ(opened->HeaderLen, header.size());
  EXPECT_EQ(opened->PayloadLen, payload.size());
  EXPECT_EQ(toHex(std::span(pkt).subspan(0, header.size() + payload.size())), toHex(header) + toHex(payload));

  // One flipped bit of the ciphertext: the packet does not open.
  k = PacketKey::Make(Suite::AES128GCM, s->Server);
  std::vector<uint8_t> again = header;
  again.insert(again.end(), payload.begin(), payload.end());
  again.resize(again.size() + kTagLen);
  ASSERT_TRUE(k->Protect(again, header.size() - 2, 2, payload.size(), 1));
  // Byte 30 lies behind the 20-byte header and also inside the sample at 22 to 37, so the flip
  // changes the header mask as well as the ciphertext.
  again[30] ^= 1;
  EXPECT_FALSE(k->Unprotect(again, header.size() - 2, 0));
}

// The ChaCha20-Poly1305 example: a short-header packet carrying one PING, and its key update.
TEST(QuicProtection, ChaChaShortHeader) {
  const auto secret = hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  auto k = PacketKey::Make(Suite::ChaCha20Poly1305, secret);
  ASSERT_TRUE(k);
  EXPECT_EQ(toHex(k->Key()), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(toHex(k->IV()), "e0459b3474bdd0e44a41c144");
  auto next = k->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(toHex(next->Secret()), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");

  std::vector<uint8_t> pkt = hex("4200bff401");
  pkt.resize(pkt.size() + kTagLen);
  // 654360564 is 0x2700bff4, of which the header carries the low three bytes, 00bff4. One payload
  // byte and the 16-byte tag make 17, exactly the 4 - 3 + 16 that the sample needs, so the payload
  // could not be shorter.
  ASSERT_TRUE(k->Protect(pkt, 1, 3, 1, 654360564));
  EXPECT_EQ(toHex(pkt), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  auto o = k->Unprotect(pkt, 1, 654360563);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->PacketNumber, 654360564u);
  EXPECT_EQ(o->PayloadLen, 1u);
  EXPECT_EQ(pkt[4], 0x01);
}

// Packet numbers: the example decodings, and the encoded length from the distance to the
// largest acknowledged.
TEST(QuicProtection, PacketNumbers) {
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  EXPECT_EQ(DecodePacketNumber(-1, 0, 1), 0u);
  EXPECT_EQ(DecodePacketNumber(0xff, 0x01, 1), 0x101u);
  // The next expected number is 0x101. The candidate 0x1ff lies more than half a window (0x80)
  // above it, so 0x100 is subtracted and a late packet decodes as 0xff.
  EXPECT_EQ(DecodePacketNumber(0x100, 0xff, 1), 0xffu);
  EXPECT_EQ(PacketNumberLen(0xac5c02, 0xabe8b3), 2u);
  // The distance is 0x1004b, too far for two bytes; the 0x734f of the case above still fits in 16
  // bits when doubled.
  EXPECT_EQ(PacketNumberLen(0xace8fe, 0xabe8b3), 3u);
  EXPECT_EQ(PacketNumberLen(0, -1), 1u);
}

}  // namespace
}  // namespace core::transport::quic::wire
