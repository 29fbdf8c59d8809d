/*
 * Checks the context records through their factory functions, with scripted connections in place
 * of real ones and coroutines run to completion by RunSync. Besides plain storage, the cases pin
 * down what is shared with the caller rather than copied: the bytes a connection has buffered, the
 * adopted DNS packet and the parent's cancellation state.
 */
#include "core/context/context.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include "testing/fake_packet_conn.hpp"
#include "testing/script_conn.hpp"

namespace core::context {
namespace {

using testing_support::ScriptConn;

constant::MetadataPtr record() { return std::make_shared<constant::Metadata>(); }

TEST(Contexts, EachGetsAFreshRandomID) {
  auto a = NewConnContext(std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{}), record());
  auto b = NewConnContext(std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{}), record());
  auto p = NewPacketConnContext(record());
  auto d = NewDNSContext(task::Context::Background(), nullptr);
  // The nil id that newID falls back to when the random source fails has version 0, so this also
  // shows that the fallback was not taken.
  for (const auto& id : {a->ID(), b->ID(), p->ID(), d->ID()}) EXPECT_EQ(id.Version(), 4);
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_NE(b->ID(), p->ID());
  EXPECT_NE(p->ID(), d->ID());
}

TEST(ConnContext, KeepsAnExistingBufferedConnAndItsBytes) {
  auto meta = record();
  auto bc = net::NewBufferedConn(std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{"hello"}));
  // Peeking makes the connection read from its script without consuming, so "hello" now sits in
  // the buffer. Wrapping bc a second time would put another buffer in front of it.
  auto head = task::RunSync([&]() -> Task<size_t> { co_return (co_await bc->Peek(2)).data.size(); }());
  ASSERT_EQ(head, 2u);

  auto ctx = NewConnContext(bc, meta);
  EXPECT_EQ(ctx->Conn(), bc) << "the same object";
  EXPECT_EQ(ctx->Metadata(), meta);
  std::vector<uint8_t> buf(16);
  auto n = task::RunSync(ctx->Conn()->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "hello") << "bytes buffered before are still there";

  // Through the interface the tunnel sees.
  constant::ConnContextPtr plain = NewConnContext(std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{}), meta);
  EXPECT_NE(plain->Conn(), nullptr) << "any other connection is wrapped";
}

TEST(PacketConnContext, HasNoPacketConnUntilInjected) {
  auto meta = record();
  auto ctx = NewPacketConnContext(meta);
  EXPECT_EQ(ctx->Metadata(), meta);
  EXPECT_EQ(ctx->PacketConn(), nullptr);
  auto pc = std::make_shared<testing_support::FakePacketConn>();
  ctx->InjectPacketConn(pc);
  EXPECT_EQ(ctx->PacketConn(), pc);
}

TEST(DNSContext, ReportsTheParentsCancellation) {
  auto [parent, cancel] = task::Context::WithCancel(task::Context::Background());
  auto d = NewDNSContext(parent, AdoptDNSMsg(ldns_pkt_new()));
  EXPECT_FALSE(d->Done());
  EXPECT_FALSE(d->Err());
  // The cancel function belongs to the parent, yet d reports it, because the Context stored in d
  // shares its state with the one it was copied from.
  cancel();
  EXPECT_TRUE(d->Done());
  ASSERT_TRUE(d->Err());
  EXPECT_TRUE(*d->Err() == common::errors::ErrCanceled);
  (void)task::RunSync(d->Wait());  // returns at once

  // It stands in for the parent wherever a Context is expected.
  task::Context asContext = *d;
  EXPECT_TRUE(asContext.Done());
}

TEST(DNSContext, CarriesTheMessageAndTheAnsweringStage) {
  auto [parent, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::hours(1));
  ldns_pkt* q = nullptr;
  ASSERT_EQ(ldns_pkt_query_new_frm_str(&q, "a.test.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD), LDNS_STATUS_OK);
  auto d = NewDNSContext(parent, AdoptDNSMsg(q));
  // The same pointer comes back, so the message owns q itself and the test must not free it.
  EXPECT_EQ(d->Msg()->Raw(), q);
  EXPECT_EQ(d->Deadline(), parent.Deadline());
  EXPECT_EQ(d->Type(), "");
  d->SetType(DNSTypeFakeIP);
  EXPECT_EQ(d->Type(), "fakeip");
  cancel();
}

}  // namespace
}  // namespace core::context
