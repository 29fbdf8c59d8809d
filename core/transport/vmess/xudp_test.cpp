/*
 * Checks the address and frame codecs against exact bytes, then the two packet connections over a
 * pipe. Long frames are spelled with one field per string literal, so a mismatch can be traced to
 * its field. In the connection tests the test plays the peer: it reads what WriteTo sent with
 * ReadFull, writes raw frames through writeHex and checks what ReadFrom returns. The steps run one
 * after another through RunSync, so the replies sit in the pipe before they are read.
 */
#include "core/transport/vmess/xudp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/vmess/addr.hpp"
#include "core/transport/vmess/packetaddr.hpp"

namespace core::transport::vmess {
namespace {

using common::task::RunSync;
using Bytes = std::vector<uint8_t>;

// Two digits make one byte and an odd last digit is dropped, so "00350101020" yields five bytes.
Bytes hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
Bytes bytesOf(std::span<const uint8_t> b) { return Bytes(b.begin(), b.end()); }
socks5::Addr addr(std::string_view s) { return *socks5::ParseAddr(s); }
net::AddrPort ap(std::string_view s) { return *net::ParseAddrPort(s); }

TEST(VmessPortAddr, EncodesPortFirstAndReadsBack) {
  struct Case {
    std::string in;
    std::string wire;
  };
  // The wire form is port, type, address: 443 is 01bb, type 02 is a name, and 0b is the 11
  // characters of example.com. Types 01 and 03 are IPv4 and IPv6.
  const Case cases[] = {
      {"1.2.3.4:53", "00350101020304"},
      {"[2001:db8::1]:443", "01bb0320010db8000000000000000000000001"},
      {"example.com:443", "01bb020b6578616d706c652e636f6d"},
  };
  for (const auto& c : cases) {
    uint8_t out[MaxPortAddrLen];
    size_t n = PutPortAddr(out, addr(c.in));
    EXPECT_EQ(Bytes(out, out + n), hex(c.wire)) << c.in;
    auto back = ParsePortAddr(hex(c.wire + "ff"));  // a trailing byte is not consumed
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ(back->first, addr(c.in));
    EXPECT_EQ(back->second, n);
  }
  // The entries stop early: nothing, a port alone, a type byte with no body, a name of length 1 or
  // 5 with too few characters, a name with no length, and an IPv4 address cut after two bytes.
  for (std::string_view bad : {"", "0035", "003504", "00350201", "003502", "0035020541", "00350101020"}) {
    EXPECT_FALSE(ParsePortAddr(hex(bad))) << bad;
  }
}

TEST(XUDPFrame, GoldenNewAndKeepFrames) {
  GlobalID id{1, 2, 3, 4, 5, 6, 7, 8};
  FrameMeta newFrame{.SessionID = 0,
                     .Status = FrameStatusNew,
                     .Option = FrameOptionData,
                     .Network = FrameNetworkUDP,
                     .Target = addr("1.2.3.4:53"),
                     .GlobalId = id};
  Bytes buf(FrameBufferLen(2));
  auto n = PutFrame(buf, newFrame, hex("6869"));
  ASSERT_TRUE(n);
  // The prefix 0014 is 20: four fixed bytes, one network byte, seven of address and eight of id.
  // The data length 0002 and the two data bytes follow outside that count.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), hex("0014"
                                                      "0000"
                                                      "01"
                                                      "01"
                                                      "02"
                                                      "0035"
                                                      "01"
                                                      "01020304"
                                                      "0102030405060708"
                                                      "0002"
                                                      "6869"));

  FrameMeta keep{.SessionID = 0,
                 .Status = FrameStatusKeep,
                 .Option = FrameOptionData,
                 .Network = FrameNetworkUDP,
                 .Target = addr("[::1]:5353")};
  // With the data option set, empty data still gets its length field 0000. The metadata is 4 + 1 +
  // 2 + 1 + 16 = 24 bytes, hence 0018.
  n = PutFrame(buf, keep, {});
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), hex("0018"
                                                      "0000"
                                                      "02"
                                                      "01"
                                                      "02"
                                                      "14e9"
                                                      "03"
                                                      "00000000000000000000000000000001"
                                                      "0000"));

  FrameMeta end{.SessionID = 7, .Status = FrameStatusEnd};
  n = PutFrame(buf, end, {});
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), hex("0004"
                                                      "0007"
                                                      "03"
                                                      "00"));

  Bytes big(MaxFrameDataLen + 1);
  Bytes bigBuf(FrameBufferLen(big.size()));
  EXPECT_EQ(PutFrame(bigBuf, newFrame, big).error(), ErrDatagramTooLarge);
}

TEST(XUDPFrame, ParsesWhatPeersSend) {
  struct Case {
    std::string name, meta;
    bool ok;
    uint8_t status = 0;
    std::string target;  // "" for none
    bool globalId = false;
  };
  // Rows with leftovers must still parse: two bytes after a UDP New address are too few for an id,
  // and ff after a Keep is not a known network byte. A bad network byte in a New frame fails, as
  // its address is required.
  const Case cases[] = {
      {"mux tcp new",
       "0001"
       "01"
       "00"
       "01"
       "01bb"
       "02"
       "0161",
       true, FrameStatusNew, "a:443"},
      {"xudp new with id",
       "0000"
       "01"
       "01"
       "02"
       "0035"
       "01"
       "7f000001"
       "0102030405060708",
       true, FrameStatusNew, "127.0.0.1:53", true},
      {"udp new, short id ignored",
       "0000"
       "01"
       "01"
       "02"
       "0035"
       "01"
       "7f000001"
       "0102",
       true, FrameStatusNew, "127.0.0.1:53"},
      {"plain keep",
       "0003"
       "02"
       "01",
       true, FrameStatusKeep, ""},
      {"xudp keep",
       "0000"
       "02"
       "01"
       "02"
       "0035"
       "01"
       "0a000001",
       true, FrameStatusKeep, "10.0.0.1:53"},
      {"keep with unknown trailer",
       "0000"
       "02"
       "01"
       "ff"
       "ff",
       true, FrameStatusKeep, ""},
      {"end with error bit",
       "0003"
       "03"
       "02",
       true, FrameStatusEnd, ""},
      {"keepalive",
       "0000"
       "04"
       "01",
       true, FrameStatusKeepAlive, ""},
      {"new without address",
       "0001"
       "01"
       "00"
       "01",
       false},
      {"new bad network",
       "0001"
       "01"
       "00"
       "05"
       "01bb"
       "02"
       "0161",
       false},
      {"unknown status",
       "0001"
       "09"
       "00",
       false},
      {"too short", "000101", false},
  };
  for (const auto& c : cases) {
    auto m = ParseFrameMeta(hex(c.meta));
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->Status, c.status) << c.name;
    EXPECT_EQ(m->Target.empty() ? "" : m->Target.String(), c.target) << c.name;
    EXPECT_EQ(m->GlobalId.has_value(), c.globalId) << c.name;
  }
}

TEST(XUDPFrame, GlobalIDIsStablePerSource) {
  // The key is drawn per process, so ids can be compared with one another but not with fixed
  // bytes.
  EXPECT_EQ(NewGlobalID("10.0.0.2:5000"), NewGlobalID("10.0.0.2:5000"));
  EXPECT_NE(NewGlobalID("10.0.0.2:5000"), NewGlobalID("10.0.0.2:5001"));
}

// Writes raw frames on the peer end of a pipe.
void writeHex(net::Conn& c, std::string_view h) {
  auto b = hex(h);
  // A failed assertion returns from this helper alone; the calling test runs on.
  ASSERT_TRUE(RunSync(c.Write(b)));
}

TEST(XUDPConn, OpensSessionZeroAndAttributesReplies) {
  auto [mine, peer] = net::Pipe();
  GlobalID id{9, 9, 9, 9, 9, 9, 9, 9};
  auto pc = NewXUDPConn(mine, id);
  ASSERT_TRUE(RunSync(pc->WriteTo(hex("aa"), ap("127.0.0.1:53"))));
  ASSERT_TRUE(RunSync(pc->WriteTo(hex("bbbb"), ap("127.0.0.2:54"))));
  // A New frame with 1 byte of data is 2 + 20 + 2 + 1 = 25 bytes and an IPv4 Keep with 2 bytes is
  // 2 + 12 + 2 + 2 = 18, 43 in all. The Keep has no id, so its metadata is 8 bytes shorter.
  Bytes got((2 + 20 + 2 + 1) + (2 + 12 + 2 + 2));
  ASSERT_TRUE(RunSync(net::ReadFull(*peer, got)));
  EXPECT_EQ(got, hex("0014"
                     "0000"
                     "01"
                     "01"
                     "02"
                     "0035"
                     "01"
                     "7f000001"
                     "0909090909090909"
                     "0001"
                     "aa"
                     "000c"
                     "0000"
                     "02"
                     "01"
                     "02"
                     "0036"
                     "01"
                     "7f000002"
                     "0002"
                     "bbbb"));

  // Replies: addressed, unaddressed (the first destination), a keep-alive and another
  // session's data that are skipped, a datagram longer than the buffer, then End.
  writeHex(*peer,
           "000c"
           "0000"
           "02"
           "01"
           "02"
           "0035"
           "01"
           "08080808"
           "0001"
           "01");
  writeHex(*peer,
           "0004"
           "0000"
           "02"
           "01"
           "0001"
           "02");
  // The keep-alive has the data option set, so its three bytes must be consumed for the next frame
  // to be found.
  writeHex(*peer,
           "0004"
           "0000"
           "04"
           "01"
           "0003"
           "ffffff");
  writeHex(*peer,
           "0004"
           "0005"
           "02"
           "01"
           "0001"
           "ee");
  writeHex(*peer,
           "0004"
           "0000"
           "02"
           "01"
           "0004"
           "04040404");  // larger than the reader's buffer: dropped whole
  // Follows the dropped datagram and fills the 2-byte buffer exactly, which shows both that
  // reading stays aligned and that an equal length is accepted.
  writeHex(*peer,
           "0004"
           "0000"
           "02"
           "01"
           "0002"
           "0303");
  writeHex(*peer,
           "0004"
           "0000"
           "03"
           "00");
  struct Want {
    std::string data, from;
  };
  const Want wants[] = {{"01", "8.8.8.8:53"}, {"02", "127.0.0.1:53"}, {"0303", "127.0.0.1:53"}};
  for (const auto& w : wants) {
    Bytes buf(2);
    auto r = RunSync(pc->ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->first), hex(w.data));
    EXPECT_EQ(r->second.String(), w.from);
  }
  Bytes buf(16);
  EXPECT_EQ(RunSync(pc->ReadFrom(buf)).error(), errors::ErrEOF);
  Bytes big(MaxFrameDataLen + 1);
  // The size is checked before the stream is used, so this error does not depend on the End
  // already read.
  EXPECT_EQ(RunSync(pc->WriteTo(big, ap("127.0.0.1:53"))).error(), ErrDatagramTooLarge);
}

TEST(XUDPConn, MalformedMetadataEndsReading) {
  auto [mine, peer] = net::Pipe();
  auto pc = NewXUDPConn(mine, {});
  // 0300 is 768, above the 512-byte limit, and is refused from the two prefix bytes alone, so no
  // more need be sent.
  writeHex(*peer, "0300");  // a metadata length far beyond any real frame
  Bytes buf(16);
  EXPECT_EQ(RunSync(pc->ReadFrom(buf)).error(), ErrFrameMeta);
}

TEST(PacketAddr, GoldenPrefixes) {
  struct Case {
    std::string addr, wire;
  };
  // Here the port comes last: type, address, port. The mapped address must come out as plain IPv4,
  // 1 + 4 + 2 = 7 bytes; IPv6 takes 19.
  const Case cases[] = {
      {"1.2.3.4:53", "01010203040035"},
      {"[::ffff:1.2.3.4]:53", "01010203040035"},
      {"[2001:db8::2]:443", "0220010db800000000000000000000000201bb"},
  };
  for (const auto& c : cases) {
    uint8_t out[MaxPacketAddrLen];
    size_t n = PutPacketAddr(out, ap(c.addr));
    EXPECT_EQ(Bytes(out, out + n), hex(c.wire)) << c.addr;
    Bytes datagram = hex(c.wire + "beef");
    auto split = SplitPacketAddr(datagram);
    ASSERT_TRUE(split) << c.addr;
    EXPECT_EQ(net::Unmap(split->first.addr), net::Unmap(ap(c.addr).addr));
    EXPECT_EQ(split->first.port, ap(c.addr).port);
    EXPECT_EQ(bytesOf(split->second), hex("beef"));
  }
  for (std::string_view bad : {"", "01", "010203", "03010203040035", "0220010db8"}) {
    EXPECT_EQ(SplitPacketAddr(hex(bad)).error(), ErrPacketAddr) << bad;
  }
}

TEST(PacketAddr, ConnCarriesEachDatagramsAddress) {
  auto [mine, peer] = net::Pipe();
  auto pc = NewPacketAddrConn(mine);
  ASSERT_TRUE(RunSync(pc->WriteTo(hex("c0ffee"), ap("9.9.9.9:53"))));
  Bytes got(7 + 3);
  ASSERT_TRUE(RunSync(net::ReadFull(*peer, got)));
  EXPECT_EQ(got, hex("01090909090035c0ffee"));

  // Unlike XUDP frames this form has no length field, so address and payload are sent in one
  // write; ReadFrom removes the 19 address bytes and returns abcd.
  writeHex(*peer, "02000000000000000000000000000000010035abcd");
  Bytes buf(64);
  auto r = RunSync(pc->ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->first), hex("abcd"));
  EXPECT_EQ(r->second.String(), "[::1]:53");
}

}  // namespace
}  // namespace core::transport::vmess
