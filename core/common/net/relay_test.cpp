#include "core/common/net/relay.hpp"

#include <gtest/gtest.h>

#include "testing/script_conn.hpp"

namespace core::common::net {
namespace {

using testing_support::ScriptConn;

// Streams that end: each end of stream becomes a half-close of the other side.
TEST(Relay, EndsOfStreamBecomeHalfCloses) {
  auto left = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{"request", " body"});
  auto right = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{"reply"});
  task::RunSync(Relay(left, right));
  EXPECT_EQ(right->Written(), "request body");
  EXPECT_EQ(left->Written(), "reply");
  EXPECT_TRUE(left->WriteClosed() && right->WriteClosed());
  EXPECT_TRUE(left->Closed() && right->Closed()) << "both closed once both directions ended";
}

// A read failure is passed on as a close, which also ends the opposite direction.
TEST(Relay, AFailingSideClosesTheOther) {
  auto left = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{"partial", Error("connection reset by peer")});
  auto right = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{"never read", "at all"});
  task::RunSync(Relay(left, right));
  EXPECT_EQ(right->Written(), "partial");
  EXPECT_FALSE(right->WriteClosed()) << "a failure is a close, not a half-close";
  EXPECT_TRUE(left->Closed() && right->Closed());
}

}  // namespace
}  // namespace core::common::net
