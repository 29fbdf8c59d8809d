/*
 * Checks both ways a stream can take through the handler, with the test standing in for the tunnel
 * by reading the queues itself. The handler call runs in a spawned task, because it returns only
 * when the tunnel side or the client ends the stream, while the test thread blocks in RunSync on
 * the queue and on the client end of a TCP pair. An ordinary destination must yield one connection
 * record; the UDP-over-TCP address must yield packets whose WriteBack travels back as frames on
 * the same stream.
 */
#include "core/listener/handler/handler.hpp"

#include <gtest/gtest.h>

#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/task/channel.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/uot/uot.hpp"
#include "testing/conn_pair.hpp"

namespace core::listener::handler {
namespace {

namespace task = common::task;
using task::RunSync;

// Room for four entries each. The tests take out each accepted entry before sending more, so a
// datagram offered without waiting is not dropped for lack of space.
struct queues {
  constant::TCPQueue tcp = std::make_shared<task::Channel<constant::ConnContextPtr>>(4);
  constant::UDPQueue udp = std::make_shared<task::Channel<constant::PacketAdapterPtr>>(4);
};

// Dereferences the parse result unchecked, so pass only text that is known to parse.
socks5::Addr addr(const std::string& hostport) { return *socks5::ParseAddr(hostport); }

TEST(ListenerHandler, AStreamCallLastsUntilTheTunnelClosesIt) {
  queues q;
  auto h = std::make_shared<ListenerHandler>(
      q.tcp, q.udp, constant::Type::VMESS,
      adapter::inbound::Additions{adapter::inbound::WithInName("in"), adapter::inbound::WithSpecialRules("r")});
  auto [service, client] = testing_support::TcpPair();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // An address that is not the socket's own peer, so the SourceAddress check below proves that the
  // record carries the source passed in, not one read from the connection.
  const net::Addr source{"tcp", *net::ParseAddrPort("198.51.100.7:4000"), ""};
  auto call = [](ListenerHandlerPtr h, net::ConnPtr c, net::Addr source,
                 std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
    auto served = h->NewConnection(task::Context::Background(), c, source, addr("example.org:443"),
                                   {adapter::inbound::WithInName("named")});
    (void)co_await std::move(served);
    // Reached only after NewConnection has returned, which makes the flag a direct measure of how
    // long the call lasts.
    ended->store(true);
  };
  task::Spawn(call(h, service, source, ended), "stream call");
  auto record = RunSync(q.tcp->Receive());
  ASSERT_TRUE(record);
  const auto m = (*record)->Metadata();
  EXPECT_EQ(m->Type, constant::Type::VMESS);
  EXPECT_EQ(m->RemoteAddress(), "example.org:443");
  EXPECT_EQ(m->SourceAddress(), "198.51.100.7:4000");
  EXPECT_EQ(m->InName, "named");  // the call's additions come after the handler's
  EXPECT_EQ(m->SpecialRules, "r");
  // Gives a call that returns too early time to set the flag. A slow machine cannot make this
  // check fail wrongly, since nothing has closed the record yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended->load()) << "the call ended before the tunnel was done";
  (void)(*record)->Conn()->Close();
  (void)(*record)->Conn()->Close();
  // The first Close must end the call and the second must do no harm. The flag is set from another
  // task, so it is polled for about a second (200 times 5 ms).
  for (int i = 0; i < 200 && !ended->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended->load());
}

TEST(ListenerHandler, UDPOverTCPRelaysDatagramsAndRefusesOversizedReplies) {
  queues q;
  auto h = std::make_shared<ListenerHandler>(q.tcp, q.udp, constant::Type::SHADOWSOCKS, adapter::inbound::Additions{});
  auto [service, client] = testing_support::TcpPair();
  // One slot lets the task leave its result and finish even when nobody is receiving yet.
  auto result = std::make_shared<task::Channel<Status>>(1);
  auto call = [](ListenerHandlerPtr h, net::ConnPtr c, std::shared_ptr<task::Channel<Status>> out) -> Task<void> {
    // Port 0 will do here: each datagram's real destination comes from its own frame.
    auto uot = addr(std::string(transport::uot::kMagicAddress) + ":0");
    auto served = h->NewConnection(task::Context::Background(), c, c->RemoteAddr(), uot);
    auto st = co_await std::move(served);
    (void)out->TrySend(st);
  };
  task::Spawn(call(h, service, result), "uot call");

  ASSERT_TRUE(RunSync(transport::uot::WriteFrame(*client, addr("192.0.2.1:53"), std::vector<uint8_t>{'q', '1'})));
  auto pkt = RunSync(q.udp->Receive());
  ASSERT_TRUE(pkt);
  EXPECT_EQ((*pkt)->Metadata()->RemoteAddress(), "192.0.2.1:53");
  EXPECT_EQ(std::string((*pkt)->Data().begin(), (*pkt)->Data().end()), "q1");

  const auto from = *net::ParseAddrPort("192.0.2.1:53");
  ASSERT_TRUE(RunSync((*pkt)->WriteBack(std::vector<uint8_t>{'a', '1'}, from)));
  std::vector<uint8_t> buf(kMaxDatagram);
  net::FrameReader fr;
  auto frame = RunSync(transport::uot::ReadFrame(*client, fr, buf));
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "a1");
  EXPECT_EQ(frame->addr.UDPAddr()->String(), "192.0.2.1:53");

  // Longer than a datagram buffer holds: refused with an error, nothing goes out.
  auto big = RunSync((*pkt)->WriteBack(std::vector<uint8_t>(kMaxDatagram + 1, 'x'), from));
  EXPECT_FALSE(big.has_value());
  ASSERT_TRUE(RunSync((*pkt)->WriteBack(std::vector<uint8_t>(kMaxDatagram, 'y'), from)));
  frame = RunSync(transport::uot::ReadFrame(*client, fr, buf));
  ASSERT_TRUE(frame) << frame.error().Message();
  // 15360 bytes, exactly the limit. Had any part of the refused 15361-byte reply been written,
  // this read would have met it first.
  EXPECT_EQ(frame->payload.size(), kMaxDatagram) << "the reply after the refused one is not the next frame";

  // A client datagram that does not fit is dropped whole; the next one goes on.
  ASSERT_TRUE(
      RunSync(transport::uot::WriteFrame(*client, addr("192.0.2.1:53"), std::vector<uint8_t>(kMaxDatagram + 1))));
  ASSERT_TRUE(RunSync(transport::uot::WriteFrame(*client, addr("192.0.2.1:53"), std::vector<uint8_t>{'q', '2'})));
  auto next = RunSync(q.udp->Receive());
  ASSERT_TRUE(next);
  // Getting q2 from the very next Receive means the oversized frame produced no packet and its
  // bytes were not taken for a frame header.
  EXPECT_EQ(std::string((*next)->Data().begin(), (*next)->Data().end()), "q2");
  // The client's end of stream ends the call.
  ASSERT_TRUE(client->CloseWrite());
  // Waits for the call to end before the late reply is tried. Only the arrival of a result is
  // asserted, not whether the Status in it is a success.
  auto st = RunSync(result->Receive());
  ASSERT_TRUE(st);
  // The first packet outlives its flow, as a slow reply would; writing through it must now give an
  // error.
  auto late = RunSync((*pkt)->WriteBack(std::vector<uint8_t>{'z'}, from));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "writeBack to closed connection");
}

}  // namespace
}  // namespace core::listener::handler
