/*
 * Tests of the client's VLESS stream, run over in-memory connections. Most open a stream with
 * NewClient and StreamConn on one end of a pipe, then compare the raw bytes at the other end with
 * hand-written ones. The request is seen only after the first write and the response header is
 * taken by the first read, so each test drives one of those directions. The remaining cases check
 * which flows StreamConn refuses and how addons and non-UUID ids are encoded.
 */
#include "core/transport/vless/vless.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/task/runtime.hpp"
#include "core/common/uuid/uuid.hpp"
#include "testing/script_conn.hpp"

namespace core::transport::vless {
namespace {

using common::task::RunSync;
using Bytes = std::vector<uint8_t>;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

UserID userID() { return common::uuid::FromString(kUUID)->bytes; }

// The name is in the wire form DstAddr expects, a length byte and then the text, so {1, 'h'} is
// the one-letter host h.
DstAddr hostH(bool udp = false, bool mux = false) {
  return DstAddr{.UDP = udp, .AddrType = AtypDomainName, .Addr = {1, 'h'}, .Port = 443, .Mux = mux};
}

// A failed read gives an empty vector, which then fails the caller's comparison with the bytes it
// wanted.
Bytes readN(net::Conn& c, size_t n) {
  Bytes out(n);
  if (!RunSync(net::ReadFull(c, out))) return {};
  return out;
}

// Builds the part every request shares, the version byte 0 and the 16 id bytes. The tail starts at
// the addons length, so a plain request to h:443 is 1 + 16 + 7 = 24 bytes.
Bytes request(std::initializer_list<uint8_t> tail) {
  Bytes b{0x00};
  auto id = userID();
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), tail);
  return b;
}

TEST(VlessCodec, RequestGoesWithTheFirstWrite) {
  struct Case {
    DstAddr dst;
    std::optional<Addons> addons;
    Bytes want;
  };
  const Case cases[] = {
      // TCP to h:443 without a flow: 00, id, 00, 01, 01 BB, 02, 01, 'h'.
      {hostH(), std::nullopt, request({0x00, 0x01, 0x01, 0xbb, 0x02, 0x01, 'h'})},
      // XUDP: the multiplexing command and nothing after it.
      {hostH(true, true), std::nullopt, request({0x00, 0x03})},
      // A flow record is not sent for UDP.
      {hostH(true), Addons{.Flow = XRV}, request({0x00, 0x02, 0x01, 0xbb, 0x02, 0x01, 'h'})},
      {DstAddr{.AddrType = AtypIPv4, .Addr = {10, 0, 0, 1}, .Port = 80}, std::nullopt,
       request({0x00, 0x01, 0x00, 0x50, 0x01, 10, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    auto [a, b] = net::Pipe();
    auto s = NewClient(kUUID, c.addons, false)->StreamConn(a, c.dst);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(net::NeedHandshake(*s));
    Bytes data{'d', 'a', 't', 'a'};
    auto n = RunSync((*s)->Write(data));
    ASSERT_TRUE(n) << n.error().Message();
    // The count covers the caller's data only, although the request header went out in front of
    // it.
    EXPECT_EQ(*n, 4u);
    EXPECT_FALSE(net::NeedHandshake(*s));
    Bytes want = c.want;
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(readN(*b, want.size()), want);
    // Later writes pass through.
    ASSERT_TRUE(RunSync((*s)->Write(data)));
    EXPECT_EQ(readN(*b, 4), data);
  }
  // A first write of nothing sends the bare request.
  auto [a, b] = net::Pipe();
  auto s = *NewClient(kUUID, std::nullopt, false)->StreamConn(a, hostH());
  ASSERT_TRUE(RunSync(s->Write({})));
  const Bytes bare = request({0x00, 0x01, 0x01, 0xbb, 0x02, 0x01, 'h'});
  EXPECT_EQ(readN(*b, bare.size()), bare);
}

TEST(VlessCodec, ResponseHeaderIsConsumedByTheFirstRead) {
  auto [a, b] = net::Pipe();
  auto s = *NewClient(kUUID, std::nullopt, false)->StreamConn(a, hostH());
  // Version 0, an addons length of 2, the two addon bytes aa bb, then the payload. The read must
  // return just the last two bytes even though its buffer has room for all six.
  const Bytes reply{0x00, 0x02, 0xaa, 0xbb, 'h', 'i'};
  ASSERT_TRUE(RunSync(b->Write(reply)));
  Bytes buf(16);
  auto n = RunSync(s->Read(buf));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), (Bytes{'h', 'i'}));

  auto [c, d] = net::Pipe();
  auto bad = *NewClient(kUUID, std::nullopt, false)->StreamConn(c, hostH());
  ASSERT_TRUE(RunSync(d->Write(Bytes{0x01, 0x00})));
  auto r = RunSync(bad->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected response version");
}

// A deadline that ends a first read part-way through the response header loses nothing: the
// next read goes on after what the first had taken, and the addons never read as data.
TEST(VlessCodec, AResponseHeaderCutShortByADeadlineIsTakenOnce) {
  using Steps = std::vector<testing_support::ScriptConn::Step>;
  // The explicit length keeps the zero byte; built from the literal alone, the string would end at
  // it and be empty.
  const std::string v("\x00", 1);
  // The first script times out after the version byte, before the length is known. The second
  // times out with one of two addon bytes skipped, so the stream must remember that exactly one is
  // left.
  const Steps cases[] = {
      {v, common::errors::ErrTimeout, std::string{'\x02', 'a', 'b'}, "hi"},
      {v + std::string{'\x02', 'a'}, common::errors::ErrTimeout, "b", "hi"},
  };
  for (const auto& steps : cases) {
    auto script = std::make_shared<testing_support::ScriptConn>(steps);
    auto s = *NewClient(kUUID, std::nullopt, false)->StreamConn(script, hostH());
    Bytes buf(16);
    auto first = RunSync(s->Read(buf));
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error() == common::errors::ErrTimeout) << first.error().Message();
    // The same stream is read again, so what the first read took has to be kept in the stream and
    // not in the failed call.
    auto next = RunSync(s->Read(buf));
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *next), "hi");
  }
}

TEST(VlessCodec, FlowsNeedTheirLayer) {
  auto [a, b] = net::Pipe();
  // A pipe end is not a TLS client over a RecordConn, so Vision is refused when the stream is
  // opened, before a byte is written.
  auto vision = NewClient(kUUID, Addons{.Flow = XRV}, false)->StreamConn(a, hostH());
  ASSERT_FALSE(vision);
  EXPECT_EQ(vision.error().Message(), "failed to use xtls-rprx-vision, maybe \"security\" is not \"tls\" or \"utls\"");
  auto direct = NewClient(kUUID, Addons{.Flow = XRD}, false)->StreamConn(a, hostH());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "failed to use xtls-rprx-direct, maybe \"security\" is not \"xtls\"");
  // Any other flow text leaves the stream without a flow.
  EXPECT_TRUE(NewClient(kUUID, Addons{.Flow = "something-else"}, false)->StreamConn(a, hostH()));
}

TEST(VlessCodec, AddonsEncoding) {
  // 0x0a is field 1 with the length-delimited wire type (1 << 3 | 2) and 0x10 is the 16 characters
  // of the flow name. Field 2 below gets 0x12 in the same way.
  Bytes want{0x0a, 0x10};
  want.insert(want.end(), std::string_view(XRV).begin(), std::string_view(XRV).end());
  EXPECT_EQ(encodeAddons(Addons{.Flow = XRV}), want);
  EXPECT_EQ(encodeAddons(Addons{.Flow = "ab", .Seed = {7}}), (Bytes{0x0a, 0x02, 'a', 'b', 0x12, 0x01, 7}));
  EXPECT_TRUE(encodeAddons(Addons{}).empty());
  // A text that is not a UUID maps to a name-based one, the same every time.
  auto a = NewClient("my-password", std::nullopt, false);
  auto [p, q] = net::Pipe();
  auto s = *a->StreamConn(p, hostH());
  ASSERT_TRUE(RunSync(s->Write({})));
  Bytes got = readN(*q, 17);
  ASSERT_EQ(got.size(), 17u);
  // Byte 0 is the protocol version, so got[7] is byte 6 of the id, whose high four bits hold the
  // UUID version.
  EXPECT_EQ(got[7] >> 4, 5) << "version-5 UUID";
}

}  // namespace
}  // namespace core::transport::vless
