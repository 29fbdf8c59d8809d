/*
 * Checks the DISCOVER encoder by reading its output back with the parser, and checks the parser
 * against hand-made option bytes. The reply helper turns a real DISCOVER into a server answer, so
 * each case only spells out its options.
 */
#include "core/component/dhcp/message.hpp"

#include <gtest/gtest.h>

namespace core::component::dhcp {
namespace {

// An answer as a server would send it: the fixed part, the cookie, then the option bytes.
std::vector<uint8_t> reply(uint32_t xid, std::vector<uint8_t> options) {
  const uint8_t hw[] = {2, 0, 0, 0, 0, 1};
  // Six bytes are within the 16-byte limit, so the result can be dereferenced unchecked.
  auto m = *NewDiscover(xid, hw);
  // Cuts off the DISCOVER's own options, keeping the 236 fixed bytes and the 4-byte cookie.
  m.resize(240);
  m[0] = OpReply;
  m.insert(m.end(), options.begin(), options.end());
  return m;
}

TEST(DHCPMessage, DiscoverAsTheServerReadsIt) {
  const uint8_t hw[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto wire = NewDiscover(0xdeadbeef, hw);
  ASSERT_TRUE(wire);
  auto m = ParseMessage(*wire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Op, OpRequest);
  EXPECT_EQ(m->Xid, 0xdeadbeefu);
  EXPECT_EQ(m->Flags, 0x8000) << "the answer must come by broadcast: the client has no address yet";
  EXPECT_EQ(m->HardwareAddrLen, 6);
  EXPECT_TRUE(std::equal(std::begin(hw), std::end(hw), m->ClientHardwareAddr.begin()));
  EXPECT_EQ(m->MessageType(), MessageTypeDiscover);
  ASSERT_NE(m->Option(OptionParameterRequestList), nullptr);
  EXPECT_EQ(*m->Option(OptionParameterRequestList), (std::vector<uint8_t>{1, 3, 15, 6}));
  EXPECT_EQ((*wire)[1], 1) << "Ethernet";

  // 17 is the first length past the limit.
  const std::vector<uint8_t> longHw(17, 1);
  EXPECT_EQ(NewDiscover(1, longHw).error().Message(), "hardware address too long");
}

TEST(DHCPMessage, OfferServersAndBoundedParsing) {
  // Option 6 split in two parts (joined in order), padding between options, a short tail dropped.
  auto offer = ParseMessage(reply(7, {53, 1, 2, 0, 6, 4, 10, 0, 0, 1, 6, 6, 10, 0, 0, 2, 9, 9, 255}));
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ(offer->MessageType(), MessageTypeOffer);
  auto dns = offer->DNS();
  // The two parts hold 4 and 6 bytes; joined, the 10 bytes make two addresses and the trailing 9,
  // 9 is dropped.
  ASSERT_EQ(dns.size(), 2u);
  EXPECT_EQ(dns[0].to_string(), "10.0.0.1");
  EXPECT_EQ(dns[1].to_string(), "10.0.0.2");
  // Nothing after the end option is read.
  auto ended = ParseMessage(reply(7, {53, 1, 5, 255, 6, 200}));
  // Were the bytes after 255 read, option 6 would claim 200 bytes with none left and parsing would
  // fail.
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->MessageType(), MessageTypeAck);
  EXPECT_TRUE(ended->DNS().empty());

  // In order: one byte short of the 240 minimum; long enough but with zeros for a cookie; a length
  // of 8 with 4 bytes left; a code with no length byte.
  const std::pair<std::vector<uint8_t>, std::string> bad[] = {
      {std::vector<uint8_t>(239, 0), "dhcp: message too short"},
      {std::vector<uint8_t>(300, 0), "dhcp: bad magic cookie"},
      {reply(7, {6, 8, 10, 0, 0, 1}), "dhcp: option 6 runs past the end"},
      {reply(7, {53}), "dhcp: option 53 runs past the end"},
  };
  for (const auto& [wire, want] : bad) {
    auto m = ParseMessage(wire);
    ASSERT_FALSE(m) << want;
    EXPECT_EQ(m.error().Message(), want);
  }
}

}  // namespace
}  // namespace core::component::dhcp
