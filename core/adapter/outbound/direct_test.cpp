/*
 * Runs the direct adapters against loopback servers and checks what a caller sees: echoed data,
 * chain names, error text and basic properties. Each network test starts its server first, builds
 * a Metadata with target and drives the adapter's coroutine to its end with RunSync. Name lookups
 * go through a fake resolver that is put in DefaultResolver for the length of one test, so no real
 * DNS is needed.
 */
#include "core/adapter/outbound/direct.hpp"

#include <gtest/gtest.h>

#include "core/common/net/tcp.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/dialer/options.hpp"
#include "core/component/resolver/resolver.hpp"
#include "testing/echo_server.hpp"
#include "testing/fake_resolver.hpp"

namespace core::adapter::outbound {
namespace {

namespace task = common::task;
namespace dialer = component::dialer;
namespace resolver = component::resolver;
using testing_support::FakeResolver;
using testing_support::ScopedStore;

// A UDP echo on 127.0.0.1: every datagram goes back to its sender.
class UdpEcho {
 public:
  UdpEcho() {
    // Port 0 lets the system pick a free port, which Addr reports afterwards; two echoes can thus
    // run side by side.
    auto s = net::ListenUdp(net::AddrPort{net::IPv4::loopback(), 0});
    EXPECT_TRUE(s);
    sock_ = *s;
    // The task gets its own reference to the socket, so the socket outlives this object if the
    // loop is still running. The destructor's Close makes the pending read fail, which ends the
    // loop.
    task::Spawn(sock_->GetExecutor(), echo(sock_), "udp echo");
  }
  ~UdpEcho() { (void)sock_->Close(); }
  net::AddrPort Addr() const { return *sock_->LocalAddr().ip; }

 private:
  static Task<void> echo(std::shared_ptr<net::UdpConn> s) {
    std::array<uint8_t, 2048> buf;
    for (;;) {
      auto r = co_await s->ReadFrom(buf);
      if (!r) co_return;
      (void)co_await s->WriteTo(std::span(buf.data(), r->first), r->second);
    }
  }
  std::shared_ptr<net::UdpConn> sock_;
};

// With ip unset the destination is known by host alone and has to be resolved; with an empty host
// and an ip no lookup is needed.
MetadataPtr target(std::string host, std::optional<net::IP> ip, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = std::to_string(port);
  return m;
}

// Writes text through c and reads the same number of bytes back.
Task<std::string> roundTrip(constant::Conn& c, std::string text) {
  auto w = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!w) co_return "write: " + w.error().Message();
  std::string back(text.size(), '\0');
  // A stream may return the echo in pieces, so the read goes on until back is full.
  auto r = co_await net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()));
  if (!r) co_return "read: " + r.error().Message();
  co_return back;
}

TEST(Direct, DialsTheDestinationAndEchoes) {
  testing_support::EchoServer echo;
  auto d = NewDirect();
  auto ctx = task::Context::Background();
  auto got = task::RunSync([&]() -> Task<std::string> {
    auto c = co_await d->DialContext(ctx, target("", net::IPv4::loopback(), echo.Port()), {});
    // Failures come back as text, so the comparison after RunSync prints the reason.
    if (!c) co_return "dial: " + c.error().Message();
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"DIRECT"}));
    EXPECT_EQ((*c)->RemoteDestination(), "");
    EXPECT_EQ((*c)->RemoteAddr().String(), "127.0.0.1:" + std::to_string(echo.Port()));
    auto back = co_await roundTrip(**c, "hello through direct");
    (void)(*c)->Close();
    co_return back;
  }());
  EXPECT_EQ(got, "hello through direct");
}

TEST(Direct, HostNamesGoThroughTheResolverCurrentAtTheDial) {
  testing_support::EchoServer echo;
  auto r = std::make_shared<FakeResolver>();
  // Only the fake resolver is given this name, so the echo can be reached only if the dial asks
  // it.
  r->Set("echo.test", {net::IPv4::loopback()});
  ScopedStore<resolver::ResolverPtr> use(resolver::DefaultResolver, r);
  auto d = NewCompatible();
  auto ctx = task::Context::Background();
  auto got = task::RunSync([&]() -> Task<std::string> {
    auto c = co_await d->DialContext(ctx, target("echo.test", std::nullopt, echo.Port()), {});
    if (!c) co_return "dial: " + c.error().Message();
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"COMPATIBLE"}));
    co_return co_await roundTrip(**c, "named");
  }());
  EXPECT_EQ(got, "named");
  // A lower bound, as the test does not fix how many lookups one dial makes.
  EXPECT_GE(r->Calls(), 1);
}

TEST(Direct, DialFailuresAreTheDialersOwn) {
  // A port nobody listens on: take one and let it go.
  uint16_t port = 0;
  {
    auto l = net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0});
    ASSERT_TRUE(l);
    // Read before the block ends, since the listener is dropped there and the port becomes free.
    port = (*l)->LocalAddr().port;
  }
  auto ctx = task::Context::Background();
  auto viaDirect = task::RunSync(NewDirect()->DialContext(ctx, target("", net::IPv4::loopback(), port), {}));
  // The same port dialed without the adapter; equal messages show that Direct adds no text of its
  // own.
  auto viaDialer = task::RunSync(dialer::DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(viaDirect);
  ASSERT_FALSE(viaDialer);
  EXPECT_EQ(viaDirect.error().Message(), viaDialer.error().Message());
}

TEST(Direct, UdpGoesWhereEachWriteSendsIt) {
  // Two receivers behind one packet connection: a socket tied to a single peer could not reach
  // both.
  UdpEcho one, two;
  auto d = NewDirect();
  auto ctx = task::Context::Background();
  task::RunSync([&]() -> Task<void> {
    // The metadata's destination plays no part.
    auto pc = co_await d->ListenPacketContext(ctx, target("ignored.test", std::nullopt, 9), {});
    EXPECT_TRUE(pc) << pc.error().Message();
    // The ASSERT macros expand to a plain return, which a coroutine does not allow, hence EXPECT
    // followed by co_return.
    if (!pc) co_return;
    EXPECT_EQ((*pc)->Chains(), (constant::Chain{"DIRECT"}));
    for (auto* echo : {&one, &two}) {
      const std::string msg = "ping " + echo->Addr().String();
      auto n =
          co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), echo->Addr());
      // A failed write counts as 0 bytes and so fails the comparison.
      EXPECT_EQ(n.value_or(0), msg.size());
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      std::array<uint8_t, 256> buf;
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (!r) co_return;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r->first), msg);
      // A dual-stack socket reports IPv4 senders in their mapped form.
      EXPECT_EQ((net::AddrPort{net::Unmap(r->second.addr), r->second.port}), echo->Addr());
    }
    (void)(*pc)->Close();
  }());
}

TEST(Direct, BuiltInNamesAndTypes) {
  auto direct = NewDirect();
  auto compatible = NewCompatible();
  EXPECT_EQ(direct->MarshalJSON().at("type").as_string(), "Direct");
  EXPECT_EQ(compatible->MarshalJSON().at("type").as_string(), "Compatible");
  EXPECT_EQ(compatible->Name(), "COMPATIBLE");
  EXPECT_TRUE(direct->SupportUDP());
  EXPECT_FALSE(direct->SupportWithDialer());
  EXPECT_EQ(direct->Prefer(), DNSPrefer::DualStack);
}

}  // namespace
}  // namespace core::adapter::outbound
