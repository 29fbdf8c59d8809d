// The Snell codec on scripted streams: reply bytes, request headers, the reused stream's end
// marker, and the UDP packet format.
#include "core/transport/snell/snell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/snell/packet.hpp"
#include "core/transport/snell/pool.hpp"
#include "testing/conn_contract.hpp"
#include "testing/script_conn.hpp"

namespace core::transport::snell {
namespace {

using common::task::RunSync;
using testing_support::ScriptConn;
using Steps = std::vector<ScriptConn::Step>;

std::string str(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

Result<std::string> readOnce(net::Conn& c, size_t n = 4096) {
  std::string out(n, '\0');
  auto r = RunSync(c.Read({reinterpret_cast<uint8_t*>(out.data()), out.size()}));
  if (!r) return Fail(r.error());
  out.resize(*r);
  return out;
}

TEST(Snell, ReplyByte) {
  struct Case {
    Steps script;
    std::string data, err;
  } cases[] = {
      {{str({0x00}) + "data"}, "data", ""},
      {{str({0x00}), "later"}, "later", ""},
      {{str({0x02, 7, 5}) + "nope!"}, "", "server reported code: 7, message: nope!"},
      {{str({0x02, 200, 0})}, "", "server reported code: 200, message: "},
      {{str({0x02, 7, 10}) + "short"}, "", "unexpected EOF"},
      {{str({0x05}) + "x"}, "", "command not support"},
  };
  for (const auto& c : cases) {
    Snell s(std::make_shared<ScriptConn>(c.script));
    auto r = readOnce(s);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.data << ": " << r.error().Message();
      EXPECT_EQ(*r, c.data);
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // Only the first read of a session takes the reply byte.
  Snell s(std::make_shared<ScriptConn>(Steps{str({0x00}) + "ab", str({0x00}) + "cd"}));
  EXPECT_EQ(readOnce(s).value(), "ab");
  EXPECT_EQ(readOnce(s).value(), str({0x00}) + "cd");
}

TEST(Snell, RequestHeaders) {
  struct Case {
    int version;
    std::string wire;
  } cases[] = {
      {1, str({1, 1, 0, 6}) + "a.test" + str({0x01, 0xBB})},
      {2, str({1, 5, 0, 6}) + "a.test" + str({0x01, 0xBB})},
      {3, str({1, 1, 0, 6}) + "a.test" + str({0x01, 0xBB})},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<ScriptConn>(Steps{});
    ASSERT_TRUE(RunSync(WriteHeader(*script, "a.test", 443, c.version)));
    EXPECT_EQ(script->Written(), c.wire) << c.version;
  }
  auto script = std::make_shared<ScriptConn>(Steps{});
  EXPECT_EQ(RunSync(WriteHeader(*script, std::string(256, 'h'), 80, 1)).error().Message(),
            "snell: host name longer than 255 bytes");
  for (int v : {1, 2}) EXPECT_EQ(RunSync(WriteUDPHeader(*script, v)).error().Message(), "unsupport UDP version");
  EXPECT_EQ(script->Written(), "");
  ASSERT_TRUE(RunSync(WriteUDPHeader(*script, 3)));
  EXPECT_EQ(script->Written(), str({1, 6, 0}));
}

TEST(Snell, ReusedStreamSkipsThePreviousEndMarkerOnce) {
  Pool pool([](Context) -> Task<Result<SnellPtr>> { co_return Fail("no dialing here"); });
  {
    // The end marker of the session before arrives ahead of the new reply byte: skipped.
    auto s =
        std::make_shared<Snell>(std::make_shared<ScriptConn>(Steps{shadowaead::ErrZeroChunk, str({0x00}) + "new"}));
    PoolConn c(s, pool);
    EXPECT_EQ(readOnce(c).value(), "new");
  }
  {
    // An empty chunk inside the session ends the caller's relay.
    auto s = std::make_shared<Snell>(std::make_shared<ScriptConn>(Steps{str({0x00}) + "a", shadowaead::ErrZeroChunk}));
    PoolConn c(s, pool);
    EXPECT_EQ(readOnce(c).value(), "a");
    auto r = readOnce(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), shadowaead::ErrZeroChunk);
  }
  {
    // Only once: a second empty chunk before the reply is the caller's error.
    auto s = std::make_shared<Snell>(
        std::make_shared<ScriptConn>(Steps{shadowaead::ErrZeroChunk, shadowaead::ErrZeroChunk, str({0x00})}));
    PoolConn c(s, pool);
    auto r = readOnce(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), shadowaead::ErrZeroChunk);
  }
}

// Each packet, with its command byte and address, fits one chunk of 16383 bytes.
TEST(SnellUDP, LongPayloadLeavesInPacketsOfOneChunk) {
  auto script = std::make_shared<ScriptConn>(Steps{});
  std::string payload(40000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  const auto addr = socks5::ParseAddrToSocksAddr(net::AddrPort{boost::asio::ip::make_address("10.0.0.9"), 53});
  auto n = RunSync(WritePacket(*script, addr, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 40000u);
  const std::string w = script->Written();
  const std::string head = str({0x01, 0x00, 0x04, 10, 0, 0, 9, 0, 53});
  size_t at = 0, sent = 0;
  for (size_t piece : {16374, 16374, 7252}) {
    ASSERT_EQ(w.substr(at, head.size()), head);
    EXPECT_EQ(w.substr(at + head.size(), piece), payload.substr(sent, piece));
    at += head.size() + piece;
    sent += piece;
  }
  EXPECT_EQ(at, w.size());
  // Domain and IPv6 destinations.
  auto s2 = std::make_shared<ScriptConn>(Steps{});
  ASSERT_TRUE(RunSync(WritePacket(*s2, *socks5::ParseAddr("a.test:80"), std::span<const uint8_t>())));
  EXPECT_EQ(s2->Written(), str({0x01, 6}) + "a.test" + str({0, 80}));
  auto s3 = std::make_shared<ScriptConn>(Steps{});
  ASSERT_TRUE(
      RunSync(WritePacket(*s3, socks5::ParseAddrToSocksAddr(net::AddrPort{boost::asio::ip::make_address("::1"), 80}),
                          std::span<const uint8_t>())));
  EXPECT_EQ(s3->Written(), str({0x01, 0, 6}) + std::string(15, '\0') + str({1, 0, 80}));
}

TEST(SnellUDP, ServerPackets) {
  struct Case {
    std::string packet;
    size_t dst;
    std::string payload, source, err;
  } cases[] = {
      {str({0x04, 1, 2, 3, 4, 0, 53}) + "answer", 64, "answer", "1.2.3.4:53", ""},
      {str({0x04, 1, 2, 3, 4, 0, 53}), 64, "", "1.2.3.4:53", ""},
      {str({0x06}) + std::string(15, '\0') + str({1, 0x01, 0xBB}) + "v6", 64, "v6", "[::1]:443", ""},
      {str({0x04, 1, 2, 3, 4}), 64, "", "", "insufficient UDP length"},
      {str({0x06, 1, 2, 3}), 64, "", "", "insufficient UDP length"},
      {str({0x05, 1, 2, 3, 4, 0, 53}), 64, "", "", "ip version invalid"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<ScriptConn>(Steps{c.packet});
    std::vector<uint8_t> dst(c.dst);
    auto r = RunSync(ReadPacket(*script, dst));
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(dst.begin(), dst.begin() + r->first), c.payload);
    EXPECT_EQ(r->second.String(), c.source);
  }
  // A packet that does not fit is dropped whole, and the read goes on with the next one.
  auto script = std::make_shared<ScriptConn>(
      Steps{str({0x04, 1, 2, 3, 4, 0, 53}) + std::string(300, 'p'), str({0x04, 5, 6, 7, 8, 0, 53}) + "fits"});
  std::vector<uint8_t> dst(100);
  auto r = RunSync(ReadPacket(*script, dst));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(dst.begin(), dst.begin() + r->first), "fits");
  EXPECT_EQ(r->second.String(), "5.6.7.8:53");
}

// The stream contract: the client's stream over a pipe to the server's AEAD stream, whose
// first write starts with the tunnel reply byte.
class replyingServer final : public net::ConnWrapper {
 public:
  using ConnWrapperOf::ConnWrapperOf;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (replied_) co_return co_await conn_->Write(b);
    replied_ = true;
    std::vector<uint8_t> first(b.size() + 1, CommandTunnel);
    std::copy(b.begin(), b.end(), first.begin() + 1);
    auto w = co_await conn_->Write(first);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

 private:
  bool replied_ = false;
};
const bool linked = testing_support::LinkConnContract();
template <int Version>
testing_support::ConnPair snellPair() {
  auto [x, y, link] = testing_support::SplitPipe();
  return {StreamConn(x, "contract", Version),
          std::make_shared<replyingServer>(shadowaead::NewConn(y, NewSnellCipher("contract", Version))), link};
}
using testing_support::ConnContract;
using testing_support::PacketConnContract;
INSTANTIATE_TEST_SUITE_P(Snell, ConnContract,
                         ::testing::Values(testing_support::ConnCase{"V1", snellPair<1>, true},
                                           testing_support::ConnCase{"V2", snellPair<2>, true}),
                         testing_support::CaseName);

// The server's end of a Snell UDP session, as a small double over its AEAD stream: the
// client's packets (0x01, the Snell address, the payload) come out of ReadFrom, and WriteTo
// sends packets in the server's form (IP version, address, port, payload), each one chunk, the
// first behind the tunnel reply byte.
class udpServer final : public net::PacketConnOver<std::shared_ptr<shadowaead::Conn>> {
 public:
  explicit udpServer(std::shared_ptr<shadowaead::Conn> c) : PacketConnOver(std::move(c)) {
    held_->SetChunkPerRead(true);
  }
  Task<Result<std::pair<size_t, net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override {
    std::vector<uint8_t> chunk(kPacketBuffer);
    for (;;) {
      auto n = co_await held_->Read(chunk);
      if (!n) co_return Fail(n.error());
      std::span<const uint8_t> p(chunk.data(), *n);
      if (!header_) {  // the UDP request header comes first, in a chunk of its own
        header_ = true;
        EXPECT_EQ(p.size(), 3u);
        continue;
      }
      // 0x01, then 0x00 and the IP version for an IP, or a name's length for a name.
      if (p.size() < 9 || p[0] != 0x01 || p[1] != 0x00 || p[2] != 0x04) co_return Fail("unexpected packet");
      const net::AddrPort to{net::IPv4(net::IPv4::bytes_type{p[3], p[4], p[5], p[6]}),
                             static_cast<uint16_t>(p[7] << 8 | p[8])};
      const auto payload = p.subspan(9);
      if (payload.size() > buf.size()) continue;  // dropped whole, as every packet connection does
      std::copy(payload.begin(), payload.end(), buf.begin());
      co_return std::pair{payload.size(), to};
    }
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::AddrPort& from) override {
    std::vector<uint8_t> out;
    if (!replied_) out.push_back(CommandTunnel);
    replied_ = true;
    const auto ip = from.addr.to_v4().to_bytes();
    out.push_back(0x04);
    out.insert(out.end(), ip.begin(), ip.end());
    out.insert(out.end(), {static_cast<uint8_t>(from.port >> 8), static_cast<uint8_t>(from.port)});
    out.insert(out.end(), buf.begin(), buf.end());
    auto w = co_await held_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }

 private:
  bool header_ = false;   // the reader's own
  bool replied_ = false;  // the writer's own
};
testing_support::PacketPair snellPacketPair() {
  auto [x, y, link] = testing_support::SplitPipe();
  auto s = StreamConn(x, "contract", Version3);
  EXPECT_TRUE(RunSync(WriteUDPHeader(*s, Version3)));
  auto server = std::make_shared<udpServer>(shadowaead::NewConn(y, NewSnellCipher("contract", Version3)));
  const auto to = *net::ParseAddrPort("192.0.2.1:53");
  return {std::make_shared<packetConn>(s), server, to, to, link};
}
INSTANTIATE_TEST_SUITE_P(Snell, PacketConnContract,
                         ::testing::Values(testing_support::PacketCase{"Udp", snellPacketPair}),
                         testing_support::PacketCaseName);

}  // namespace
}  // namespace core::transport::snell
