/*
 * Checks both built-in adapters without a network or a server, since neither of them dials. One
 * test runs a stream and a packet connection from opening to close; the other compares the names,
 * types and UDP support that the two factories set.
 */
#include "core/adapter/outbound/reject.hpp"

#include <gtest/gtest.h>

namespace core::adapter::outbound {
namespace {

namespace task = common::task;
using common::errors::ErrEOF;

TEST(Reject, StreamsEndAtOnceAndPacketsVanish) {
  // The same checks run for both factories, because PASS must carry nothing just as REJECT does.
  for (auto r : {NewReject(), NewPass()}) {
    auto ctx = task::Context::Background();
    auto m = std::make_shared<Metadata>();
    m->Host = "a.example";
    m->DstPort = "443";
    task::RunSync([&]() -> Task<void> {
      auto c = co_await r->DialContext(ctx, m, {});
      EXPECT_TRUE(c);
      if (!c) co_return;
      // The chain holds the adapter's own name, which shows that the shared connection was wrapped
      // for this adapter.
      EXPECT_EQ((*c)->Chains(), (constant::Chain{r->Name()}));
      EXPECT_EQ((*c)->RemoteDestination(), "");
      uint8_t buf[16];
      auto rd = co_await (*c)->Read(buf);
      EXPECT_TRUE(!rd && rd.error() == ErrEOF);
      const std::vector<uint8_t> data(100, 7);
      auto wr = co_await (*c)->Write(data);
      EXPECT_TRUE(!wr && wr.error() == ErrEOF);
      EXPECT_TRUE((*c)->Close());
      EXPECT_TRUE((*c)->SetDeadline(net::Deadline::clock::now()));
      EXPECT_EQ((*c)->LocalAddr(), net::Addr{});

      auto pc = co_await r->ListenPacketContext(ctx, m, {});
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      // Port 53 on loopback needs no listener: the write is counted and dropped.
      auto n = co_await (*pc)->WriteTo(data, net::AddrPort{net::IPv4::loopback(), 53});
      EXPECT_EQ(n.value_or(0), 100u);
      auto rf = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(!rf && rf.error() == ErrEOF);
      EXPECT_EQ((*pc)->LocalAddr().network, "udp");
      EXPECT_EQ((*pc)->LocalAddr().ip, (net::AddrPort{net::IPv4::any(), 0}));
      EXPECT_TRUE((*pc)->Close());
    }());
  }
}

TEST(Reject, BuiltInNamesAndTypes) {
  auto reject = NewReject();
  auto pass = NewPass();
  EXPECT_EQ(reject->Name(), "REJECT");
  EXPECT_EQ(pass->Name(), "PASS");
  EXPECT_EQ(reject->MarshalJSON().at("type").as_string(), "Reject");
  EXPECT_EQ(pass->MarshalJSON().at("type").as_string(), "Pass");
  EXPECT_TRUE(reject->SupportUDP());
  EXPECT_TRUE(pass->SupportUDP());
  // No server stands behind the adapter, so its address is empty.
  EXPECT_EQ(reject->Addr(), "");
}

}  // namespace
}  // namespace core::adapter::outbound
