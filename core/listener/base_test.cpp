#include "core/listener/base.hpp"

#include <gtest/gtest.h>

#include "core/common/task/channel.hpp"
#include "core/common/task/context.hpp"

namespace core::listener {
namespace {

namespace net = common::net;
namespace task = common::task;
using task::Context;
using task::RunSync;

// Holds each connection in its handler until it reads "go", then passes it on through a
// channel (as a handler hands a connection to the tunnel) and ends.
class holding final : public PortListener {
 public:
  static std::shared_ptr<holding> New(std::shared_ptr<task::Channel<net::ConnPtr>> out) {
    auto l = std::make_shared<holding>();
    auto handle = [out](net::ConnPtr c) -> Task<void> {
      std::vector<uint8_t> b(2);
      auto n = co_await c->Read(b);
      if (!n) co_return;
      (void)co_await out->Send(c);
    };
    auto st = l->serve("127.0.0.1:0", InboundListenOptions(), handle, "holding conn");
    EXPECT_TRUE(st) << st.error().Message();
    return l;
  }
};

TEST(PortListener, CloseEndsTheConnectionsItStillOwnsAndLeavesThosePassedOn) {
  auto out = std::make_shared<task::Channel<net::ConnPtr>>(4);
  auto l = holding::New(out);
  EXPECT_EQ(l->RawAddress(), "127.0.0.1:0");
  EXPECT_NE(l->LocalAddr().port, 0);
  const auto at = l->LocalAddr();

  auto passed = RunSync(net::DialTcp(Context::Background(), at));
  ASSERT_TRUE(passed) << passed.error().Message();
  ASSERT_TRUE(RunSync((*passed)->Write(std::vector<uint8_t>{'g', 'o'})));
  auto handed = RunSync(out->Receive());
  ASSERT_TRUE(handed);

  auto waiting = RunSync(net::DialTcp(Context::Background(), at));
  ASSERT_TRUE(waiting) << waiting.error().Message();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its handler now reads

  ASSERT_TRUE(l->Close());
  EXPECT_TRUE(l->Closed());
  // The connection still in its handler ends: the client reads the end of the stream.
  (void)(*waiting)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::vector<uint8_t> b(8);
  auto r = RunSync((*waiting)->Read(b));
  EXPECT_FALSE(r.has_value()) << "a connection the closed listener owned stays open";
  if (!r) {
    EXPECT_FALSE(common::errors::IsTimeout(r.error())) << r.error().Message();
  }

  // The one passed on keeps flowing both ways.
  ASSERT_TRUE(RunSync((*passed)->Write(std::vector<uint8_t>{'o', 'k'})));
  std::vector<uint8_t> got(2);
  auto n = RunSync((*handed)->Read(got));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(got.begin(), got.end()), "ok");

  // The port is free again and nothing accepts on it any more.
  auto again = RunSync(net::DialTcp(Context::Background(), at));
  EXPECT_FALSE(again.has_value());
}

// Answers each connection with one byte and closes it.
class answering final : public PortListener {
 public:
  Status Serve(std::string addr) {
    auto handle = [](net::ConnPtr c) -> Task<void> {
      const std::vector<uint8_t> b{'!'};
      (void)co_await c->Write(b);
      (void)c->Close();
    };
    return serve(std::move(addr), InboundListenOptions(), handle, "answering conn");
  }
};

// A port is held by one listener of the process: a second on it fails as before, naming the
// address; every connection to the first is served, whichever of its sockets the kernel
// gives it to.
TEST(PortListener, AHeldPortFailsASecondListenerAndEveryConnectionIsServed) {
  answering first;
  ASSERT_TRUE(first.Serve("127.0.0.1:0"));
  const auto at = first.LocalAddr();
  answering second;
  auto st = second.Serve(at.String());
  ASSERT_FALSE(st.has_value()) << "two listeners share " << at.String();
  EXPECT_EQ(st.error().Message(), "listen tcp " + at.String() + ": bind: address already in use");

  for (int i = 0; i < 200; ++i) {
    auto c = RunSync(net::DialTcp(Context::Background(), at));
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    std::vector<uint8_t> b(1);
    auto n = RunSync((*c)->Read(b));
    ASSERT_TRUE(n) << "connection " << i << " was not served: " << n.error().Message();
    (void)(*c)->Close();
  }
  ASSERT_TRUE(first.Close());
  auto after = RunSync(net::DialTcp(Context::Background(), at));
  EXPECT_FALSE(after.has_value()) << "the closed listener still takes connections";
}

// A listener whose every accept fails as when descriptors run out.
class exhausted final : public net::TcpListener {
 public:
  Task<Result<net::ConnPtr>> Accept() override {
    attempts.fetch_add(1);
    co_return Fail(Error("accept tcp 127.0.0.1:1: accept4: too many open files"));
  }
  net::AddrPort LocalAddr() const override { return {}; }
  task::Executor GetExecutor() const override { return ex; }
  Status Close() override { return {}; }
  std::atomic<int> attempts{0};
  task::Executor ex = task::NewStrand();
};

TEST(AcceptLoop, BacksOffWhileAcceptsFailAndEndsOnceClosed) {
  auto ln = std::make_shared<exhausted>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  StartAcceptLoop(
      ln, closed, [](net::ConnPtr) -> Task<void> { co_return; }, "exhausted");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Doubling pauses from 5 ms allow a handful of tries in that time; a spinning loop makes
  // thousands (a slow machine only makes fewer).
  const int tried = ln->attempts.load();
  EXPECT_GE(tried, 1);
  EXPECT_LE(tried, 20);
  closed->store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const int atClose = ln->attempts.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(ln->attempts.load(), atClose) << "the loop went on after its listener closed";
}

}  // namespace
}  // namespace core::listener
