/*
 * Checks what a second Handshake caller gets while the first is still hanging: its wait must end
 * with its own failure, and the session must not count as complete.
 */
#include "core/component/tls/conn.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/net/pipe.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/event.hpp"

namespace core::component::tls {
namespace {

using common::task::Context;
using common::task::Task;

TEST(TlsHandshake, CancelledSecondWaiterDoesNotReportSuccess) {
  auto [near, far] = common::net::Pipe();  // far never answers: the first handshake hangs
  Config cfg;
  cfg.ServerName = "a.test";
  auto tls = *Client(near, cfg);
  common::task::Event firstDone;
  auto first = [](TlsConnPtr t, common::task::Event d) -> Task<void> {
    (void)co_await t->Handshake(Context::Background());
    d.Set();
  };
  common::task::Spawn(first(tls, firstDone), "first handshake");
  // Gives the spawned task time to enter the handshake, so that the call below waits on it instead
  // of running it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto second = common::task::RunSync([](TlsConnPtr t, Context c) -> Task<Status> {
    // The limit is on the wait alone; the inner Handshake gets an unbounded context.
    co_return co_await common::task::WithContext(c, t->Handshake(Context::Background()));
  }(tls, ctx));
  cancel();
  EXPECT_FALSE(second) << "the bounded second waiter must report its own end, not success";
  EXPECT_FALSE(tls->State().HandshakeComplete);
  (void)far->Close();
  (void)near->Close();
  // Keeps the test from returning while the first task still runs.
  firstDone.WaitBlocking();
}

}  // namespace
}  // namespace core::component::tls
