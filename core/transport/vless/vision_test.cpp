/*
 * Feeds hand-built TLS records to the filter and checks which suites enable the direct copy and
 * when filtering ends, then checks the frame layout and padding bounds. The two builders produce
 * only the bytes the filter looks at, with filler elsewhere, so no real handshake is needed.
 */
#include "core/transport/vless/vision.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace core::transport::vless {
namespace {

using Bytes = std::vector<uint8_t>;

// A ServerHello record: 16 03 03, length, 02, three length bytes, version, 32 random bytes,
// the session id, the suite, compression, then the extensions (supported_versions when tls13).
Bytes serverHello(uint16_t suite, bool tls13, size_t sessionIdLength = 32) {
  Bytes body{0x02, 0, 0, 0, 0x03, 0x03};
  body.insert(body.end(), 32, 0x11);
  body.push_back(static_cast<uint8_t>(sessionIdLength));
  body.insert(body.end(), sessionIdLength, 0x22);
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(0x00);
  Bytes ext;
  if (tls13) ext = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  // This second extension is there in both cases, so a hello without TLS 1.3 still has an
  // extension list to search.
  ext.insert(ext.end(), {0x00, 0x33, 0x00, 0x02, 0x00, 0x1d});
  body.push_back(static_cast<uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // The handshake length leaves out the type and its own three bytes. With a 32-byte session id
  // and tls13 the body is 88 bytes, so this is 84 while the record length is 88.
  const size_t hs = body.size() - 4;
  body[1] = uint8_t(hs >> 16), body[2] = uint8_t(hs >> 8), body[3] = uint8_t(hs);
  Bytes rec{0x16, 0x03, 0x03, uint8_t(body.size() >> 8), uint8_t(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

Bytes clientHello(size_t total) {
  // The record length leaves out the five header bytes: a total of 517 gives 512, or 02 00.
  Bytes b{0x16, 0x03, 0x01, uint8_t((total - 5) >> 8), uint8_t(total - 5), 0x01};
  b.resize(total, 0x33);
  return b;
}

TEST(VisionFilter, ServerHelloDecidesTheVersionAndTheSuite) {
  struct Case {
    uint16_t suite;
    bool tls13;
    bool enable;
  };
  const Case cases[] = {
      {0x1301, true, true},  {0x1302, true, true},   {0x1303, true, true},
      {0x1304, true, true},  {0x1305, true, false},   // CCM_8 is not worth the direct copy
      {0x00ff, true, false}, {0xc02f, false, false},  // TLS 1.2
  };
  for (const auto& c : cases) {
    TLSFilter f;
    f.FilterTLS(clientHello(517));
    EXPECT_TRUE(f.IsTLS());
    // The ClientHello uses one of the six packets; the ServerHello then drops the count from 5
    // straight to 0.
    EXPECT_EQ(f.PacketsToFilter(), 5);
    f.FilterTLS(serverHello(c.suite, c.tls13));
    EXPECT_EQ(f.EnableXTLS(), c.enable) << std::hex << c.suite;
    EXPECT_EQ(f.PacketsToFilter(), 0) << "the ServerHello ends the filtering";
  }
}

TEST(VisionFilter, ServerHelloSplitOverTwoPacketsAndPlainTraffic) {
  // The supported_versions extension arrives in the second packet.
  Bytes hello = serverHello(0x1301, true);
  TLSFilter f;
  // The record is 93 bytes and its first extension starts at byte 81. A cut at 80 therefore
  // delivers the suite but not the version, and the filter must remember the suite for the second
  // call.
  f.FilterTLS(Bytes(hello.begin(), hello.begin() + 80));
  EXPECT_FALSE(f.EnableXTLS());
  EXPECT_GT(f.PacketsToFilter(), 0);
  f.FilterTLS(Bytes(hello.begin() + 80, hello.end()));
  EXPECT_TRUE(f.EnableXTLS());

  // Plain text is never TLS; six packets end the filtering.
  TLSFilter plain;
  const Bytes text{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
  // The seventh call goes one past the budget and shows that the count stops at zero.
  for (int i = 0; i < 7; ++i) plain.FilterTLS(text);
  EXPECT_FALSE(plain.IsTLS());
  EXPECT_EQ(plain.PacketsToFilter(), 0);
}

TEST(VisionPadding, FrameLayoutAndPaddingRange) {
  const UserID id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes hello = clientHello(517);
  // The padding is random, so the bounds are checked over many frames.
  for (int i = 0; i < 200; ++i) {
    Bytes out;
    WriteWithPadding(out, hello, CommandPaddingContinue, &id);
    ASSERT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(id.begin(), id.end()));
    EXPECT_EQ(out[16], 0x00);
    // 517 is 0x0205, high byte first.
    EXPECT_EQ(out[17], 0x02);
    EXPECT_EQ(out[18], 0x05);
    const size_t p = (size_t{out[19]} << 8) | out[20];
    // The bounds are 900 - 517 = 383 and 499 more.
    EXPECT_GE(p, 383u);
    EXPECT_LE(p, 882u);
    EXPECT_EQ(out.size(), 21 + 517 + p);
    EXPECT_EQ(Bytes(out.begin() + 21, out.begin() + 21 + 517), hello);
  }
  // No content: 900 to 1,399 bytes of padding; 900 bytes or more: none.
  Bytes empty;
  // Without an id the command is byte 0 and the padding length moves to bytes 3 and 4.
  WriteWithPadding(empty, {}, CommandPaddingEnd, nullptr);
  EXPECT_EQ(empty[0], 0x01);
  const size_t p = (size_t{empty[3]} << 8) | empty[4];
  EXPECT_GE(p, 900u);
  EXPECT_LE(p, 1399u);
  Bytes big;
  // 900 is the first length without padding, leaving the five header bytes and the data.
  WriteWithPadding(big, Bytes(900, 1), CommandPaddingDirect, nullptr);
  EXPECT_EQ(big.size(), 5u + 900u);
  EXPECT_EQ(cipherSuiteName(0x1303), "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(cipherSuiteName(0x1306), "");
}

}  // namespace
}  // namespace core::transport::vless
