// The records' bytes, the cutting of a message that does not fit and the joining rules.
#include "core/transport/hysteria/core/frag.hpp"

#include <gtest/gtest.h>

namespace core::transport::hysteria::core {
namespace {

std::vector<uint8_t> payload(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

TEST(HysteriaRecords, BytesOnTheWire) {
  std::vector<uint8_t> out;
  ASSERT_TRUE((clientRequest{false, "example.com", 443}.AppendTo(out)));
  std::vector<uint8_t> want = {0x00, 0x00, 0x0B};
  for (char c : std::string("example.com")) want.push_back(static_cast<uint8_t>(c));
  want.insert(want.end(), {0x01, 0xBB});
  EXPECT_EQ(out, want);

  out.clear();
  ASSERT_TRUE((clientHello{0x0102030405060708, 0x1112131415161718, {'p', 'w'}}.AppendTo(out)));
  EXPECT_EQ(out, (std::vector<uint8_t>{1,    2,    3,    4,    5,    6,    7, 8, 0x11, 0x12,
                                       0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0, 2, 'p',  'w'}));

  out.clear();
  udpMessage m{0xA0B0C0D0, "h", 53, 0x1234, 1, 3, {'x', 'y'}};
  ASSERT_TRUE(m.AppendTo(out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0xA0, 0xB0, 0xC0, 0xD0, 0, 1, 'h', 0, 53, 0x12, 0x34, 1, 3, 0, 2, 'x', 'y'}));
  EXPECT_EQ(m.HeaderSize(), 15u);
  EXPECT_EQ(m.Size(), out.size());
  auto back = ParseUDPMessage(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Host, "h");
  EXPECT_EQ(back->MsgID, 0x1234);
  EXPECT_EQ(back->Data, m.Data);
  // Cut anywhere short of the end: not a message.
  for (size_t n = 0; n < out.size(); ++n) EXPECT_FALSE(ParseUDPMessage(std::span(out).first(n))) << n;
  // How a session names a reply's source.
  EXPECT_EQ(AddrText("2001:db8::1", 53), "[2001:db8::1]:53");
  EXPECT_EQ(AddrText("10.0.0.1", 53), "10.0.0.1:53");
  EXPECT_EQ(AddrText("dns.test", 853), "dns.test:853");
  // A host longer than a 16-bit length fails instead of writing a wrong length.
  EXPECT_FALSE((clientRequest{false, std::string(70000, 'a'), 1}.AppendTo(out)));
}

TEST(HysteriaFrag, CutsIntoFragmentsOfTheRoomLeft) {
  struct Case {
    size_t hostLen, payload, maxSize;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {9, 3000, 1200, {1177, 1177, 646}},  // header 23: room 1177
      {9, 1177, 1200, {1177}},             // fits exactly
      {9, 1178, 1200, {1177, 1}},
      {0, 10, 15, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    udpMessage m{7, std::string(c.hostLen, 'h'), 53, 0x4242, 0, 1, payload(c.payload)};
    auto frags = fragUDPMessage(m, c.maxSize);
    ASSERT_TRUE(frags) << frags.error().Message();
    std::vector<size_t> sizes;
    for (size_t i = 0; i < frags->size(); ++i) {
      const auto& f = (*frags)[i];
      sizes.push_back(f.Data.size());
      EXPECT_LE(f.Size(), c.maxSize);
      EXPECT_EQ(f.FragID, i);
      EXPECT_EQ(f.FragCount, c.sizes.size() == 1 ? 1 : c.sizes.size());
      EXPECT_EQ(f.MsgID, 0x4242);
      EXPECT_EQ(f.SessionID, 7u);
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(HysteriaFrag, HeaderWithoutRoomIsAnError) {
  // A header of 14 + 1186 bytes in a 1200-byte datagram leaves nothing for the payload.
  udpMessage m{1, std::string(1186, 'h'), 53, 1, 0, 1, payload(10)};
  auto r = fragUDPMessage(m, 1200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "udp message header of 1200 bytes leaves no room in a datagram of 1200 bytes");
  m.Host.resize(1200);
  EXPECT_FALSE(fragUDPMessage(m, 1200));
  // More than 255 fragments cannot be counted in a byte.
  udpMessage big{1, "", 53, 1, 0, 1, payload(256)};
  EXPECT_FALSE(fragUDPMessage(big, 15));
  big.Data.resize(255);
  EXPECT_TRUE(fragUDPMessage(big, 15));
}

TEST(HysteriaDefrag, JoinsInFragmentOrderAndDropsWhatDoesNotBelong) {
  udpMessage m{1, "h", 53, 9, 0, 1, payload(3000)};
  auto frags = *fragUDPMessage(m, 1200);
  ASSERT_EQ(frags.size(), 3u);
  {
    defragger d;
    EXPECT_FALSE(d.Feed(frags[2]));
    EXPECT_FALSE(d.Feed(frags[2]));  // repeated: ignored
    EXPECT_FALSE(d.Feed(frags[0]));
    auto whole = d.Feed(frags[1]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Data, m.Data);
    EXPECT_EQ(whole->FragCount, 1);
    EXPECT_EQ(whole->FragID, 0);
  }
  {
    // A fragment of another message abandons the first.
    defragger d;
    auto other = frags[1];
    other.MsgID = 10;
    EXPECT_FALSE(d.Feed(frags[0]));
    EXPECT_FALSE(d.Feed(other));
    EXPECT_FALSE(d.Feed(frags[1]));  // message 9 starts afresh with this one
    EXPECT_FALSE(d.Feed(frags[2]));
    EXPECT_TRUE(d.Feed(frags[0]));
  }
  {
    defragger d;
    auto bad = frags[0];
    bad.FragID = 3;  // not below the count
    EXPECT_FALSE(d.Feed(bad));
    auto plain = udpMessage{1, "h", 53, 0, 0, 1, payload(5)};
    EXPECT_TRUE(d.Feed(plain));  // unfragmented: as it is
    // A fragment whose id has no slot in the message being joined.
    EXPECT_FALSE(d.Feed(frags[0]));
    auto wider = frags[1];
    wider.FragCount = 9;
    wider.FragID = 5;
    EXPECT_FALSE(d.Feed(wider));
    EXPECT_FALSE(d.Feed(frags[1]));
    EXPECT_TRUE(d.Feed(frags[2]));
  }
}

}  // namespace
}  // namespace core::transport::hysteria::core
