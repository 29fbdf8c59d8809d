/*
 * Checks the Trojan codec byte by byte against frames built by hand, with in-memory pipes in place
 * of a server. One end carries the code under test, while the other plays the far end by reading
 * raw bytes or writing prepared frames. RunSync drives each coroutine to its end, so the steps of
 * a test run in order. The last part runs the shared packet connection contract over Trojan and
 * UoT framing alike.
 */
#include "core/transport/trojan/trojan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/uot/uot.hpp"
#include "testing/conn_contract.hpp"

namespace core::transport::trojan {
namespace {

using common::task::RunSync;
using testing_support::PacketConnContract;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes addrIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  // Seven bytes, with the port big-endian: 443 is 0x01bb, so it ends in 01 bb.
  return {socks5::AtypIPv4, a, b, c, d, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

// Everything written to one end of a pipe, read at the other end up to n bytes.
Bytes readN(net::Conn& c, size_t n) {
  Bytes out(n);
  auto st = RunSync(net::ReadFull(c, out));
  // A failed read gives an empty vector, so the caller's comparison fails instead of passing on
  // partly filled bytes.
  if (!st) return {};
  return out;
}

TEST(TrojanCodec, PasswordDigestIsLowerCaseHexSha224) {
  // SHA-224("abc") from FIPS 180-2.
  EXPECT_EQ(hexSha224("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  // The length does not depend on the input: 28 digest bytes at two digits each.
  EXPECT_EQ(hexSha224("").size(), 56u);
}

TEST(TrojanCodec, HeaderCommandByFlow) {
  const Bytes addr = addrIPv4(10, 0, 0, 1, 443);
  struct Case {
    std::string flow;
    uint8_t command;
    uint8_t want;
  };
  const Case cases[] = {
      {"", CommandTCP, 0x01},  {XRD, CommandTCP, 0xf0},
      {XRS, CommandTCP, 0xf0},                           // the splice flow runs as the direct flow
      {XRO, CommandTCP, 0xf1}, {XRD, CommandUDP, 0x03},  // UDP keeps its command under any flow
      {XRO, CommandUDP, 0x03},
  };
  for (const auto& c : cases) {
    auto t = New(Option{.Password = "abc", .Flow = c.flow});
    // The expected header is put together here field by field, so a change in order or separators
    // in header() shows up as a mismatch.
    Bytes want = bytes(hexSha224("abc") + "\r\n");
    want.push_back(c.want);
    want.insert(want.end(), addr.begin(), addr.end());
    want.insert(want.end(), {'\r', '\n'});
    EXPECT_EQ(t->header(c.command, socks5::AddrView(addr)), want) << c.flow << " " << int(c.command);
  }
  // Reads the flow back through the accessor, since the replacement is made in the constructor and
  // not just when a header is built.
  EXPECT_EQ(New(Option{.Flow = XRS})->Flow(), XRD);
}

TEST(TrojanCodec, XTLSFlowsFailWithTheFlowNamed) {
  auto t = New(Option{.Password = "p", .ServerName = "a.test", .Flow = XRO});
  auto [a, b] = net::Pipe();
  auto st = RunSync(t->StreamConn(Context::Background(), a));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(XRO), std::string::npos) << st.error().Message();
  auto preset = t->PresetXTLSConn(a);
  ASSERT_FALSE(preset);
  EXPECT_EQ(preset.error().Message(), "failed to use xtls-rprx-origin, maybe \"security\" is not \"xtls\"");
  // Without a flow the connection comes back untouched.
  auto plain = New(Option{.Password = "p"})->PresetXTLSConn(a);
  ASSERT_TRUE(plain);
  // Compares pointers: the very same connection must come back, not a wrapper around it.
  EXPECT_EQ(plain->get(), a.get());
}

TEST(TrojanCodec, DatagramFramesBothWays) {
  auto [a, b] = net::Pipe();
  PacketConn client(a);
  const net::AddrPort dst{*net::ParseIP("127.0.0.1"), 53};
  Bytes payload(1500);
  // The cast wraps at 256, so the bytes count 0 to 255 repeatedly, and a payload shifted by a few
  // bytes would not compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);

  auto n = RunSync(client.WriteTo(payload, dst));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, payload.size());
  Bytes want = addrIPv4(127, 0, 0, 1, 53);
  // 0x05dc is 1500, the payload length in big-endian order, without the address or the four bytes
  // added here.
  want.insert(want.end(), {0x05, 0xdc, '\r', '\n'});
  want.insert(want.end(), payload.begin(), payload.end());
  // Reads 7 + 4 + 1500 = 1511 bytes, the whole frame, which leaves the pipe empty for the next
  // step.
  EXPECT_EQ(readN(*b, want.size()), want);

  // The same frame coming back reads as one datagram from that source.
  ASSERT_TRUE(RunSync(b->Write(want)));
  Bytes buf(2048);
  auto r = RunSync(client.ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first, payload.size());
  EXPECT_EQ(r->second, dst);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->first), payload);

  // An empty datagram is a frame of length 0.
  ASSERT_TRUE(RunSync(client.WriteTo({}, dst)));
  Bytes empty = addrIPv4(127, 0, 0, 1, 53);
  empty.insert(empty.end(), {0, 0, '\r', '\n'});
  EXPECT_EQ(readN(*b, empty.size()), empty);
}

TEST(TrojanCodec, DatagramOverOneFrameIsRefusedNotSplit) {
  auto [a, b] = net::Pipe();
  PacketConn client(a);
  // 8193 bytes, one more than a frame may carry; the error text is expected to name this size.
  Bytes big(maxPayloadLength + 1);
  auto n = RunSync(client.WriteTo(big, net::AddrPort{*net::ParseIP("127.0.0.1"), 53}));
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Message().find("8193"), std::string::npos) << n.error().Message();
  // Nothing reached the stream: the next frame is the first the far end sees.
  Bytes exact(maxPayloadLength, 0x5a);
  ASSERT_TRUE(RunSync(client.WriteTo(exact, net::AddrPort{*net::ParseIP("127.0.0.1"), 53})));
  // Seven address bytes, then two of length and CR LF. Had part of the refused datagram been sent,
  // these positions would hold other bytes.
  auto head = readN(*b, 7 + 4);
  ASSERT_EQ(head.size(), 11u);
  // 8192 is 0x2000, so the length bytes are 20 and 00; the limit itself is still accepted.
  EXPECT_EQ(head[7], 0x20);
  EXPECT_EQ(head[8], 0x00);
}

TEST(TrojanCodec, ADatagramLargerThanTheBufferIsDroppedWhole) {
  auto [a, b] = net::Pipe();
  auto client = std::make_shared<PacketConn>(a);
  // Builds a raw frame whose fill byte and port both identify it, so a test can tell which
  // datagram arrived and whether its source belongs to it.
  auto frame = [](uint8_t fill, size_t size, uint16_t port) {
    Bytes f = addrIPv4(192, 0, 2, 7, port);
    f.insert(f.end(), {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), '\r', '\n'});
    f.insert(f.end(), size, fill);
    return f;
  };
  // All three frames are in the stream before the first read, so skipping one must end exactly at
  // the start of the next.
  for (auto f : {frame(0xaa, 1500, 1000), frame(0xbb, 10, 2000), frame(0xcc, 600, 3000)}) {
    ASSERT_TRUE(RunSync(b->Write(f)));
  }
  // The 1500-byte datagram does not fit 1000 bytes: dropped whole, the read gives the next.
  Bytes buf(1000);
  auto r1 = RunSync(client->ReadFrom(buf));
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->first, 10u);
  EXPECT_EQ(r1->second.port, 2000);
  EXPECT_EQ(buf[0], 0xbb);
  EXPECT_EQ(client->Oversized(), 1u);
  // A buffer smaller than the longest address still gets a datagram that fits it.
  ASSERT_TRUE(RunSync(b->Write(frame(0xdd, 50, 4000))));
  Bytes small(100);
  // The 600-byte frame is still first in the stream. It exceeds 100 bytes and is skipped, raising
  // the count to 2, and the 50-byte frame after it is returned.
  auto r2 = RunSync(client->ReadFrom(small));
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->first, 50u);
  EXPECT_EQ(r2->second.port, 4000);
  // Index 49 is the datagram's last byte, so the body arrived in full.
  EXPECT_EQ(small[49], 0xdd);
  EXPECT_EQ(client->Oversized(), 2u) << "the 600-byte one before it did not fit 100";
}

TEST(TrojanCodec, ReadPacketFailures) {
  struct Case {
    Bytes wire;
    size_t bufSize;
    std::string want;
  };
  // A complete frame with a one-letter host, port 53 and a one-byte payload. It fails only because
  // the source must be an IP address.
  Bytes domain = {socks5::AtypDomainName, 1, 'h', 0, 53, 0, 1, '\r', '\n', 'x'};
  Bytes tooLong = addrIPv4(1, 2, 3, 4, 5);
  // No body follows, so the expected error shows that the length is rejected before the body is
  // read; otherwise the closed stream would give a body error.
  tooLong.insert(tooLong.end(), {0x23, 0x28, '\r', '\n'});  // 9000
  Bytes shortBody = addrIPv4(1, 2, 3, 4, 5);
  // Announces ten bytes but supplies two, so the stream ends inside the body.
  shortBody.insert(shortBody.end(), {0, 10, '\r', '\n', 1, 2});
  Bytes noCRLF = addrIPv4(1, 2, 3, 4, 5);
  // Ends right after the length, where CR LF should follow.
  noCRLF.insert(noCRLF.end(), {0, 10});
  const Case cases[] = {
      {domain, 512, "parse addr error"},
      {tooLong, 512, "packet invalid"},
      {shortBody, 512, "read packet error"},
      {noCRLF, 512, "read crlf error"},
      {{socks5::AtypIPv4, 1, 2}, 512, "read addr error"},
      {{0x09}, 512, "read addr error"},
      {addrIPv4(1, 2, 3, 4, 5), 100, "read length error"},  // a small buffer still takes the whole head
  };
  for (const auto& c : cases) {
    // Each case gets its own pipe and FrameReader, since a reader keeps a partly read head that
    // would otherwise run into the next case.
    auto [a, b] = net::Pipe();
    ASSERT_TRUE(RunSync(b->Write(c.wire)));
    (void)b->Close();
    Bytes buf(c.bufSize);
    net::FrameReader fr;
    auto r = RunSync(ReadPacket(*a, fr, buf));
    ASSERT_FALSE(r) << c.want;
    // The whole message is compared: the wrapped stream error must not add its text to the
    // codec's.
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// The packet contract: Trojan's UDP framing on both ends of a pipe, and UDP over a stream.
const bool linked = testing_support::LinkConnContract();
// Puts the same connection class on both ends of one pipe, so what one end frames the other must
// parse. Both directions use the same address, as the stream itself has no UDP endpoint of its
// own.
template <class PC>
testing_support::PacketPair framedPair() {
  auto [x, y, link] = testing_support::SplitPipe();
  const auto to = *net::ParseAddrPort("192.0.2.1:53");
  return {std::make_shared<PC>(x), std::make_shared<PC>(y), to, to, link};
}
// Each case carries the function that makes a pair rather than a finished pair, so a contract test
// can start from fresh connections.
INSTANTIATE_TEST_SUITE_P(Framed, PacketConnContract,
                         ::testing::Values(testing_support::PacketCase{"Trojan", framedPair<PacketConn>},
                                           testing_support::PacketCase{"UoT", framedPair<transport::uot::ClientConn>}),
                         testing_support::PacketCaseName);
}  // namespace
}  // namespace core::transport::trojan
