/*
 * Drives a real listener on a loopback port through three states of its lookup: none set, one that
 * fails, and one that returns a destination. The first two must close the client's connection and
 * log their own line; the third must put a record on the queue. The same listener is used
 * throughout, so the test also shows that a new lookup applies without a restart.
 */
#include "core/listener/autoredir/autoredir.hpp"

#include <gtest/gtest.h>

#include "core/common/task/channel.hpp"
#include "core/common/task/context.hpp"
#include "testing/log_capture.hpp"

namespace core::listener::autoredir {
namespace {

namespace task = common::task;
using task::RunSync;

TEST(AutoRedirect, TheLookupGivesTheDestinationOrTheConnectionCloses) {
  auto in = std::make_shared<task::Channel<constant::ConnContextPtr>>(4);
  // Port 0 lets the system choose a free one. The empty additions bring in the default inbound
  // name checked at the end.
  auto l = Listener::New("127.0.0.1:0", in, {});
  ASSERT_TRUE(l) << l.error().Message();
  auto dial = [&] { return RunSync(net::DialTcp(task::Context::Background(), (*l)->TCPAddr())); };
  auto readsEnd = [](net::ConnPtr c) {
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::vector<uint8_t> b(1);
    auto r = RunSync(c->Read(b));
    // A timeout is also a failed read, but it would mean the connection was left open, so it does
    // not count as an end.
    return !r && !common::errors::IsTimeout(r.error());
  };
  testing_support::LogCapture log;

  // No lookup function yet.
  auto first = dial();
  ASSERT_TRUE(first);
  EXPECT_TRUE(readsEnd(*first));
  // A lookup that fails.
  (*l)->SetLookupFunc([](net::AddrPort) -> Result<transport::socks5::Addr> { return Fail(Error("not redirected")); });
  auto second = dial();
  ASSERT_TRUE(second);
  EXPECT_TRUE(readsEnd(*second));
  bool nilLine = false, failLine = false;
  // The handler logs before it closes, and readsEnd waited for each close, so both messages have
  // been issued by now.
  for (const auto& ev : log.Take()) {
    nilLine = nilLine || ev.Payload == "[Auto Redirect] lookup function is nil";
    failLine = failLine || ev.Payload == "[Auto Redirect] not redirected";
  }
  EXPECT_TRUE(nilLine);
  EXPECT_TRUE(failLine);

  // A lookup that knows the destination: the record carries it.
  (*l)->SetLookupFunc([](net::AddrPort) -> Result<transport::socks5::Addr> {
    return *transport::socks5::ParseAddr("203.0.113.10:443");
  });
  auto third = dial();
  ASSERT_TRUE(third);
  auto record = RunSync(in->Receive());
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)->Metadata()->RemoteAddress(), "203.0.113.10:443");
  EXPECT_EQ((*record)->Metadata()->Type, constant::Type::REDIR);
  EXPECT_EQ((*record)->Metadata()->InName, "DEFAULT-REDIR");
}

}  // namespace
}  // namespace core::listener::autoredir
