#include "core/common/net/tcp.hpp"

#include <gtest/gtest.h>

#include "core/common/task/event.hpp"

namespace core::common::net {
namespace {

using namespace std::chrono_literals;
using task::Context;
using task::RunSync;

const AddrPort kLoopback{IPv4::loopback(), 0};

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Tcp, AcceptedAndDialedEndsSeeEachOther) {
  auto l = ListenTcp(kLoopback);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  auto [dialed, accepted] = RunSync([](TcpListener* l) -> task::Task<std::pair<Result<ConnPtr>, Result<ConnPtr>>> {
    auto a = l->Accept();
    auto d = co_await DialTcp(Context::Background(), l->LocalAddr());
    co_return std::pair{std::move(d), co_await std::move(a)};
  }(l->get()));
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_EQ((*dialed)->RemoteAddr().ip, std::optional<AddrPort>((*l)->LocalAddr()));
  EXPECT_EQ((*dialed)->LocalAddr(), (*accepted)->RemoteAddr());
  EXPECT_EQ((*accepted)->LocalAddr().Network(), "tcp");
  auto* tcp = dynamic_cast<TcpConn*>(dialed->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_GE(tcp->NativeHandle(), 0);
  (void)(*dialed)->Close();
  EXPECT_EQ(tcp->NativeHandle(), -1);
}

TEST(Tcp, DialFailuresReadLikeTheSystemsOwn) {
  // A port that was just free: nothing listens there.
  auto l = ListenTcp(kLoopback);
  ASSERT_TRUE(l.has_value());
  AddrPort dead = (*l)->LocalAddr();
  (void)(*l)->Close();
  auto refused = RunSync(DialTcp(Context::Background(), dead));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "dial tcp " + dead.String() + ": connect: connection refused");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto canceled = RunSync(DialTcp(ctx, dead));
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error() == errors::ErrCanceled);
  EXPECT_EQ(canceled.error().Message(), "dial tcp " + dead.String() + ": context canceled");
}

TEST(Tcp, ClosingTheListenerEndsAPendingAccept) {
  auto l = ListenTcp(kLoopback);
  ASSERT_TRUE(l.has_value());
  task::Event done;
  std::optional<Error> err;
  task::Spawn([](TcpListener* l, std::optional<Error>* out, task::Event d) -> task::Task<void> {
    auto c = co_await l->Accept();
    if (!c) *out = c.error();
    d.Set();
  }(l->get(), &err, done));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*l)->Close());
  done.WaitBlocking();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(*err == errors::ErrClosed);
  auto after = RunSync((*l)->Accept());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error() == errors::ErrClosed);
}

TEST(Tcp, ListeningOnATakenPortNamesTheStep) {
  auto l = ListenTcp(kLoopback);
  ASSERT_TRUE(l.has_value());
  auto again = ListenTcp((*l)->LocalAddr());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "listen tcp " + (*l)->LocalAddr().String() + ": bind: address already in use");
}

TEST(Udp, DatagramsCarryTheirSenderAndHonourDeadlines) {
  auto x = ListenUdp(kLoopback);
  auto y = ListenUdp(kLoopback);
  ASSERT_TRUE(x.has_value() && y.has_value());
  AddrPort yAddr = *(*y)->LocalAddr().ip;
  ASSERT_EQ(RunSync((*x)->WriteTo(bytes("ping"), yAddr)).value_or(0), 4u);
  auto got = RunSync([](std::shared_ptr<UdpConn> c) -> task::Task<Result<std::pair<std::string, AddrPort>>> {
    std::array<uint8_t, 16> buf{};
    auto r = co_await c->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return std::pair{std::string(buf.begin(), buf.begin() + r->first), r->second};
  }(*y));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->first, "ping");
  EXPECT_EQ(got->second, *(*x)->LocalAddr().ip);

  auto readOne = [](std::shared_ptr<UdpConn> c) -> task::Task<Result<size_t>> {
    std::array<uint8_t, 16> buf{};
    auto r = co_await c->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return r->first;
  };
  ASSERT_TRUE((*y)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
  auto timedOut = RunSync(readOne(*y));
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error() == errors::ErrTimeout);

  ASSERT_TRUE((*y)->SetReadDeadline({}));
  task::Event done;
  std::optional<Error> err;
  task::Spawn([](decltype(readOne) read, std::shared_ptr<UdpConn> c, std::optional<Error>* out,
                 task::Event d) -> task::Task<void> {
    auto r = co_await read(c);
    if (!r) *out = r.error();
    d.Set();
  }(readOne, *y, &err, done));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*y)->Close());
  done.WaitBlocking();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(*err == errors::ErrClosed);
}

}  // namespace
}  // namespace core::common::net
