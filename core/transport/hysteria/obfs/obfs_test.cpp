// The obfuscators against a vector made apart from this code, and the two packet-connection
// wrappers ("udp" and "wechat-video") over real loopback sockets.
#include "core/transport/hysteria/obfs/obfs.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/algorithm/hex.hpp>

#include "core/common/net/tcp.hpp"
#include "core/transport/hysteria/conns/udp/obfs.hpp"
#include "core/transport/hysteria/conns/wechat/wechat.hpp"

namespace core::transport::hysteria::obfs {
namespace {

namespace net = common::net;
using common::task::RunSync;
using common::task::Task;

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  boost::algorithm::unhex(h.begin(), h.end(), std::back_inserter(out));
  return out;
}
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const std::string kPayload = "The quick brown fox jumps over the lazy dog!";

TEST(XPlus, DeobfuscatesTheVectorAndRoundTrips) {
  // Salt 00..0f, key "hysteria-key": SHA-256(key || salt) repeated over the 44-byte payload.
  const auto datagram = unhex(
      "000102030405060708090a0b0c0d0e0f2db9a92000a855868aa557972aff9e44b23685831ead65aa38ff24be5c18901111b4ec6c10a74"
      "5c585ea52c4");
  auto x = NewXPlusObfuscator("hysteria-key");
  std::vector<uint8_t> plain(100);
  ASSERT_EQ(x->Deobfuscate(datagram, plain), kPayload.size());
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + kPayload.size()), kPayload);
  // Too small a buffer, or a datagram of the salt alone (or less): nothing.
  std::vector<uint8_t> small(kPayload.size() - 1);
  EXPECT_EQ(x->Deobfuscate(datagram, small), 0u);
  EXPECT_EQ(x->Deobfuscate(std::span(datagram).first(16), plain), 0u);
  EXPECT_EQ(x->Deobfuscate(std::span(datagram).first(3), plain), 0u);

  std::vector<uint8_t> a(100), b(100);
  ASSERT_EQ(x->Obfuscate(bytes(kPayload), a), kPayload.size() + 16);
  ASSERT_EQ(x->Obfuscate(bytes(kPayload), b), kPayload.size() + 16);
  EXPECT_NE(a, b);  // a fresh salt each time
  ASSERT_EQ(x->Deobfuscate(std::span(a).first(kPayload.size() + 16), plain), kPayload.size());
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + kPayload.size()), kPayload);
  EXPECT_EQ(x->Obfuscate({}, a), 16u);  // the salt alone, which a receiver drops
  // Another key reads garbage, never an error.
  ASSERT_EQ(NewXPlusObfuscator("other")->Deobfuscate(datagram, plain), kPayload.size());
  EXPECT_NE(std::string(plain.begin(), plain.begin() + kPayload.size()), kPayload);
}

TEST(DummyObfuscator, CopiesWhatFits) {
  DummyObfuscator d;
  std::vector<uint8_t> out(10);
  EXPECT_EQ(d.Obfuscate(bytes(kPayload), out), 10u);
  EXPECT_EQ(std::string(out.begin(), out.end()), kPayload.substr(0, 10));
  EXPECT_EQ(d.Deobfuscate(bytes(kPayload), out), 0u);  // does not fit
  EXPECT_EQ(d.Deobfuscate(bytes("abc"), out), 3u);
}

// Two loopback sockets: ours (wrapped) and a raw peer.
struct Pair {
  std::shared_ptr<net::UdpConn> ours = *net::ListenUdp({net::IP(boost::asio::ip::address_v4::loopback()), 0});
  std::shared_ptr<net::UdpConn> peer = *net::ListenUdp({net::IP(boost::asio::ip::address_v4::loopback()), 0});
  net::AddrPort oursAddr() const { return *ours->LocalAddr().ip; }
  net::AddrPort peerAddr() const { return *peer->LocalAddr().ip; }
  std::vector<uint8_t> peerRead() {
    std::vector<uint8_t> buf(70000);
    auto r = RunSync(peer->ReadFrom(buf));
    if (!r) return {};
    buf.resize(r->first);
    return buf;
  }
  void peerSend(std::span<const uint8_t> d) { (void)RunSync(peer->WriteTo(d, oursAddr())); }
};

TEST(ObfsUDPConn, ObfuscatesOutDropsShortDatagramsIn) {
  Pair p;
  auto x = NewXPlusObfuscator("k");
  auto c = std::make_shared<conns::udp::ObfsUDPConn>(p.ours, x);
  auto w = RunSync(c->WriteTo(bytes(kPayload), p.peerAddr()));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, kPayload.size());  // the payload's length, not the datagram's
  auto sent = p.peerRead();
  ASSERT_EQ(sent.size(), kPayload.size() + 16);
  std::vector<uint8_t> plain(100);
  ASSERT_EQ(x->Deobfuscate(sent, plain), kPayload.size());

  // A datagram of the salt alone is dropped: the read waits for the next one.
  p.peerSend(std::span(sent).first(16));
  p.peerSend(sent);
  auto r = RunSync(c->ReadFrom(plain));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first, kPayload.size());
  EXPECT_EQ(r->second, p.peerAddr());
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + kPayload.size()), kPayload);
}

TEST(ObfsWeChatUDPConn, HeaderSequenceAndShortDatagrams) {
  Pair p;
  auto c = conns::wechat::NewObfsWeChatUDPConn(p.ours, std::make_shared<DummyObfuscator>());
  const uint32_t sn = c->SequenceNumber();
  EXPECT_LT(sn, 65536u);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(RunSync(c->WriteTo(bytes("hi"), p.peerAddr())));
    auto d = p.peerRead();
    ASSERT_EQ(d.size(), 15u);
    const uint32_t got = (uint32_t{d[2]} << 24) | (uint32_t{d[3]} << 16) | (uint32_t{d[4]} << 8) | d[5];
    EXPECT_EQ(got, sn + i);
    const std::vector<uint8_t> fixed = {0xA1, 0x08, 0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
    EXPECT_EQ(std::vector<uint8_t>({d[0], d[1], d[6], d[7], d[8], d[9], d[10], d[11], d[12]}), fixed);
    EXPECT_EQ(std::string(d.begin() + 13, d.end()), "hi");
  }
  // Thirteen bytes: a read of nothing and no error; fourteen: one payload byte after the header.
  std::vector<uint8_t> header(13, 0xEE), one(14, 0xEE);
  one[13] = 'x';
  std::vector<uint8_t> buf(100);
  p.peerSend(header);
  auto r = RunSync(c->ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0u);
  p.peerSend(one);
  r = RunSync(c->ReadFrom(buf));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->first, 1u);
  EXPECT_EQ(buf[0], 'x');

  // The number wraps at 2^32.
  auto w = std::make_shared<conns::wechat::ObfsWeChatUDPConn>(p.ours, std::make_shared<DummyObfuscator>(), 0xFFFFFFFF);
  ASSERT_TRUE(RunSync(w->WriteTo(bytes("a"), p.peerAddr())));
  ASSERT_TRUE(RunSync(w->WriteTo(bytes("b"), p.peerAddr())));
  auto d1 = p.peerRead(), d2 = p.peerRead();
  EXPECT_EQ(std::vector<uint8_t>(d1.begin() + 2, d1.begin() + 6), std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(std::vector<uint8_t>(d2.begin() + 2, d2.begin() + 6), std::vector<uint8_t>(4, 0x00));
}

}  // namespace
}  // namespace core::transport::hysteria::obfs
