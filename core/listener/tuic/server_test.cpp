// The TUIC server inbound through a TUIC client: one server per listen address, a generated
// certificate, the records its requests carry, and UDP dropped when the tunnel's queue is full.
#include "core/listener/tuic/server.hpp"

#include <gtest/gtest.h>

#include "core/common/task/channel.hpp"
#include "core/transport/tuic/client.hpp"
#include "testing/quic_server.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::listener::tuic {
namespace {

namespace tt = ::core::transport::tuic;
namespace net = common::net;
using common::task::Channel;
using common::task::Context;
using common::task::RunSync;
using common::task::Task;
using namespace std::chrono_literals;

std::shared_ptr<const tt::ClientOption> clientOption(const std::string& token) {
  tt::ClientOption o;
  o.QuicConfig.NextProtos = {"h3"};
  o.QuicConfig.InsecureSkipVerify = true;
  o.Token = HashTokens({token})[0];
  o.RequestTimeout = 10s;
  return std::make_shared<const tt::ClientOption>(std::move(o));
}

tt::DialFunc dialTo(net::AddrPort to) {
  return [to](Context, constant::DialerPtr) -> Task<Result<std::pair<net::PacketConnPtr, net::AddrPort>>> {
    auto pc = net::ListenUdp({to.addr.is_v4() ? net::IP(net::IPv4::loopback()) : net::IP(net::IPv6::loopback()), 0});
    if (!pc) co_return Fail(pc.error());
    co_return std::pair{net::PacketConnPtr(*pc), to};
  };
}

constant::MetadataPtr target(std::string host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstPort = std::to_string(port);
  return m;
}

// The next item of the queue, or none within d.
std::optional<constant::PacketAdapterPtr> receiveWithin(Channel<constant::PacketAdapterPtr>& q,
                                                        std::chrono::milliseconds d) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
  auto r = RunSync(common::task::WithContext(ctx, q.Receive()));
  cancel();
  if (!r) return std::nullopt;
  return *r;
}

TEST(TuicInbound, ServesEveryAddressAndQueuesWhatItAccepts) {
  auto tcpIn = std::make_shared<Channel<constant::ConnContextPtr>>(8);
  auto udpIn = std::make_shared<Channel<constant::PacketAdapterPtr>>(1);
  config::TuicServer record{.Enable = true, .Listen = "127.0.0.1:0,[::1]:0", .Token = {"a", "b"}};
  record.AuthenticationTimeout = 5000;
  // No certificate: the server makes itself one.
  auto l = New(tcpIn, udpIn, {}, record);
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->UDPAddrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_TRUE(addrs[0].addr.is_v4());
  EXPECT_TRUE(addrs[1].addr.is_v6());
  EXPECT_EQ((*l)->Config().String(), record.String());

  for (const auto& at : addrs) {
    SCOPED_TRACE(at.String());
    auto c = tt::NewClient(clientOption("b"), false);
    auto conn =
        RunSync(c->DialContextWithDialer(Context::Background(), target("example.org", 443), nullptr, dialTo(at)));
    ASSERT_TRUE(conn) << conn.error().Message();
    auto queued = RunSync(tcpIn->Receive());
    ASSERT_TRUE(queued) << queued.error().Message();
    const auto& m = *(*queued)->Metadata();
    EXPECT_EQ(m.Type, constant::Type::TUIC);
    EXPECT_EQ(m.InName, "DEFAULT-TUIC");
    EXPECT_EQ(m.Host, "example.org");
    EXPECT_EQ(m.DstPort, "443");
    EXPECT_EQ(m.SrcIP, at.addr);
    EXPECT_EQ(m.InPort, std::to_string(at.port));
  }

  // UDP: while the queue is full the packets are dropped and nothing waits for room; once
  // there is room, a new packet is queued with the client's address as its source and the
  // association's name as its flow.
  ASSERT_TRUE(udpIn->TrySend(nullptr));
  auto u = tt::NewClient(clientOption("a"), true);
  auto pc = RunSync(u->ListenPacketWithDialer(Context::Background(), target("", 53), nullptr, dialTo(addrs[0])));
  ASSERT_TRUE(pc) << pc.error().Message();
  auto send = [&](const std::string& text) {
    std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_TRUE(RunSync((*pc)->WriteTo(payload, {net::IPv4({10, 0, 0, 53}), 53})));
  };
  for (int i = 0; i < 3; ++i) send("old");
  // The same connection still takes a TCP request: the full UDP queue holds nothing up.
  auto conn =
      RunSync(u->DialContextWithDialer(Context::Background(), target("example.org", 80), nullptr, dialTo(addrs[0])));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(RunSync(tcpIn->Receive()));
  auto filler = receiveWithin(*udpIn, 10s);
  ASSERT_TRUE(filler);
  EXPECT_EQ(*filler, nullptr);
  constant::PacketAdapterPtr fresh;
  for (int i = 0; i < 100 && !fresh; ++i) {
    send("fresh");
    if (auto p = receiveWithin(*udpIn, 100ms)) fresh = *p;
  }
  ASSERT_TRUE(fresh) << "no packet reached the queue";
  EXPECT_EQ(std::string(fresh->Data().begin(), fresh->Data().end()), "fresh");
  EXPECT_EQ(fresh->Metadata()->SrcIP, addrs[0].addr);
  EXPECT_EQ(fresh->Metadata()->DstPort, "53");
  EXPECT_TRUE(fresh->LocalAddr().String().starts_with("tuic-")) << fresh->LocalAddr().String();
  EXPECT_TRUE((*l)->Close());
}

TEST(TuicInbound, AnAddressThatCannotOpenFailsTheStart) {
  auto tcpIn = std::make_shared<Channel<constant::ConnContextPtr>>(1);
  auto udpIn = std::make_shared<Channel<constant::PacketAdapterPtr>>(1);
  auto busy = net::ListenUdp({net::IPv4::loopback(), 0});
  ASSERT_TRUE(busy);
  const auto port = (*busy)->LocalAddr().ip->port;
  config::TuicServer record{.Enable = true, .Listen = "127.0.0.1:0,127.0.0.1:" + std::to_string(port), .Token = {"a"}};
  auto l = New(tcpIn, udpIn, {}, record);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Message().find("address already in use"), std::string::npos) << l.error().Message();
}

}  // namespace
}  // namespace core::listener::tuic
