#include "core/common/net/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/common/net/bufferedconn.hpp"
#include "core/common/task/event.hpp"
#include "testing/conn_pair.hpp"
#include "testing/pinned.hpp"

namespace core::common::net {
namespace {

using namespace std::chrono_literals;
using task::Context;
using task::RunSync;

const AddrPort kLoopback{IPv4::loopback(), 0};

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Both ends of one connection to l: (dialed, accepted).
std::pair<Result<ConnPtr>, Result<ConnPtr>> dialAndAccept(TcpListener& l) {
  return RunSync([](TcpListener* l) -> task::Task<std::pair<Result<ConnPtr>, Result<ConnPtr>>> {
    auto a = l->Accept();
    auto d = co_await DialTcp(Context::Background(), l->LocalAddr());
    co_return std::pair{std::move(d), co_await std::move(a)};
  }(&l));
}

TEST(Tcp, AcceptedAndDialedEndsSeeEachOther) {
  auto l = ListenTcp(kLoopback);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  auto [dialed, accepted] = dialAndAccept(**l);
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

// Options set once on the listening socket reach every accepted one, which then sets nothing
// itself; a listener without keep-alive leaves it to each connection.
TEST(Tcp, AcceptedSocketsInheritNoDelayAndKeepAlive) {
  for (int period : {0, 45}) {
    ListenOptions opts;
    opts.keepAlive = std::chrono::seconds(period);
    auto l = ListenTcp(kLoopback, opts);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    auto [dialed, accepted] = dialAndAccept(**l);
    ASSERT_TRUE(dialed && accepted);
    auto* tcp = dynamic_cast<TcpConn*>(accepted->get());
    ASSERT_NE(tcp, nullptr);
    const int fd = tcp->NativeHandle();
    auto get = [fd](int level, int name) {
      int v = -1;
      socklen_t n = sizeof v;
      return ::getsockopt(fd, level, name, &v, &n) == 0 ? v : -1;
    };
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1) << period;
    EXPECT_EQ(tcp->KeepAliveInherited(), period > 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), period > 0 ? 1 : 0);
    if (period > 0) {
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), period);
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), period);
    }
  }
}

// A plain socket bound to a free loopback port (-1 on failure); *port receives the port.
int boundLoopbackSocket(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

TEST(Tcp, DialFailuresReadLikeTheSystemsOwn) {
  // A port held by a socket that is bound but never listens: a connection there is refused,
  // and no other test can take the port meanwhile (a port just let go can be).
  uint16_t port = 0;
  const int holder = boundLoopbackSocket(&port);
  ASSERT_GE(holder, 0);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } hold{holder};
  const AddrPort dead{IPv4::loopback(), port};
  auto refused = RunSync(DialTcp(Context::Background(), dead));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "dial tcp " + dead.String() + ": connect: connection refused");
  EXPECT_TRUE(refused.error() == errors::ErrConnRefused) << "the refusal keeps its identity";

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

TEST(Tcp, ListenOptionsNameTheListenerAndKeepIPv6Apart) {
  auto l = ListenTcp(kLoopback);
  ASSERT_TRUE(l.has_value());
  auto again = ListenTcp((*l)->LocalAddr(), ListenOptions{.label = "tcp4 :7890"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "listen tcp4 :7890: bind: address already in use");

  // With Fast Open on, the listener still accepts plain connections.
  auto fast = ListenTcp(kLoopback, ListenOptions{.control = FastOpen(16)});
  ASSERT_TRUE(fast.has_value()) << fast.error().Message();
  auto c = RunSync(DialTcp(Context::Background(), (*fast)->LocalAddr()));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_TRUE(RunSync((*fast)->Accept()).has_value());

  // "[::]" takes IPv4 connections unless it is IPv6 only.
  for (bool v6Only : {false, true}) {
    auto any = ListenTcp(AddrPort{IPv6::any(), 0}, ListenOptions{.v6Only = v6Only});
    ASSERT_TRUE(any.has_value()) << any.error().Message();
    auto v4 = RunSync(DialTcp(Context::Background(), AddrPort{IPv4::loopback(), (*any)->LocalAddr().port}));
    if (!v6Only) {
      EXPECT_TRUE(v4.has_value()) << v4.error().Message();
      continue;
    }
    if (!v4) continue;  // refused: nothing holds that port on IPv4
    // Another socket of the machine may hold the same port number on IPv4 (tests run side by
    // side): the connection must at least not have reached this listener.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    auto accepted = RunSync(core::common::task::WithContext(ctx, (*any)->Accept()));
    cancel();
    EXPECT_FALSE(accepted.has_value()) << "an IPv6-only listener took an IPv4 connection";
  }
}

// A connect that never completes (the listener's queue is full, so its handshakes are dropped)
// ends when its context does, and when the caller's own task is cancelled, with the context's
// error in both cases.
TEST(DialTcp, AConnectThatHangsEndsWithItsContextOrItsCaller) {
  uint16_t port = 0;
  const int ln = boundLoopbackSocket(&port);
  ASSERT_GE(ln, 0);
  ASSERT_EQ(::listen(ln, 0), 0);
  const AddrPort at{IPv4::loopback(), port};
  // Fill the queue: it takes one connection, never accepted.
  std::vector<ConnPtr> held;
  for (int i = 0; i < 2; i++) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    if (auto c = RunSync(DialTcp(ctx, at))) held.push_back(*c);
    cancel();
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    const auto start = std::chrono::steady_clock::now();
    auto c = RunSync(DialTcp(ctx, at));
    cancel();
    ASSERT_FALSE(c.has_value()) << "the queue took another connection";
    EXPECT_TRUE(c.error().Is(errors::ErrDeadlineExceeded)) << c.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    const auto start = std::chrono::steady_clock::now();
    auto c = RunSync(task::WithContext(ctx, DialTcp(Context::Background(), at)));
    cancel();
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(errors::ErrDeadlineExceeded)) << c.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  ::close(ln);
}

// A group's port is shared by its own members alone: whichever came first, a plain listener
// and a group (or a second group) on one port fail as two plain listeners do.
TEST(TcpGroup, APortHeldElsewhereFailsAsForAPlainListener) {
  struct Case {
    std::string_view name;
    bool firstIsGroup, secondIsGroup;
  };
  const Case cases[] = {
      {"plain, then group", false, true}, {"group, then plain", true, false}, {"group, then group", true, true}};
  for (const auto& c : cases) {
    std::unique_ptr<TcpListener> plain;
    std::unique_ptr<TcpListenerGroup> group;
    AddrPort at;
    if (c.firstIsGroup) {
      auto g = ListenTcpGroup(kLoopback);
      ASSERT_TRUE(g.has_value()) << c.name << ": " << g.error().Message();
      group = std::move(*g);
      at = group->LocalAddr();
    } else {
      auto l = ListenTcp(kLoopback);
      ASSERT_TRUE(l.has_value()) << c.name << ": " << l.error().Message();
      plain = std::move(*l);
      at = plain->LocalAddr();
    }
    ASSERT_NE(at.port, 0) << c.name;
    const std::string want = "listen tcp " + at.String() + ": bind: address already in use";
    if (c.secondIsGroup) {
      auto again = ListenTcpGroup(at);
      ASSERT_FALSE(again.has_value()) << c.name << ": the port was shared";
      EXPECT_EQ(again.error().Message(), want) << c.name;
      auto text = ListenGroup("tcp", at.String());
      ASSERT_FALSE(text.has_value()) << c.name << ": the port was shared";
      EXPECT_EQ(text.error().Message(), "listen tcp " + at.String() + ": bind: address already in use") << c.name;
    } else {
      auto again = ListenTcp(at);
      ASSERT_FALSE(again.has_value()) << c.name << ": the port was shared";
      EXPECT_EQ(again.error().Message(), want) << c.name;
    }
  }
}

// Connections reach every member of a group (the kernel deals them out), each is served on its
// member's thread, and Close ends the accepts of every member and frees the port.
TEST(TcpGroup, EveryMemberServesItsConnectionsOnItsOwnThreadUntilClosed) {
  for (AddrPort where : {kLoopback, AddrPort{IPv6::any(), 0}}) {
    SCOPED_TRACE(where.String());
    auto g = ListenTcpGroup(where);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    const auto& members = (*g)->Members();
#ifdef __linux__
    EXPECT_EQ(members.size(), task::Runtime::Get().Threads());
#endif
    std::atomic<int> ended{0}, misplaced{0};
    std::vector<std::atomic<int>> served(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      // Each accepted connection gets its member's number and is closed.
      auto loop = [](std::shared_ptr<TcpListener> m, uint8_t index, std::atomic<int>* count, std::atomic<int>* wrong,
                     std::atomic<int>* done) -> task::Task<void> {
        for (;;) {
          auto c = co_await m->Accept();
          if (!c) break;
          if (!((*c)->GetExecutor() == m->GetExecutor())) wrong->fetch_add(1);
          const std::vector<uint8_t> b{index};
          (void)co_await (*c)->Write(b);
          (void)(*c)->Close();
          count->fetch_add(1);
        }
        done->fetch_add(1);
      };
      task::Spawn(members[i]->GetExecutor(), loop(members[i], static_cast<uint8_t>(i), &served[i], &misplaced, &ended));
    }
    // Every member is reached after a few dozen connections; each answer names who served it.
    const AddrPort to{IPv4::loopback(), (*g)->LocalAddr().port};
    std::vector<bool> seen(members.size(), false);
    size_t reached = 0;
    for (int dial = 0; dial < 3000 && reached < members.size(); ++dial) {
      auto c = RunSync(DialTcp(Context::Background(), to));
      ASSERT_TRUE(c.has_value()) << c.error().Message();
      (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      std::vector<uint8_t> b(1);
      auto n = RunSync((*c)->Read(b));
      ASSERT_TRUE(n.has_value()) << "connection " << dial << " was not served: " << n.error().Message();
      ASSERT_LT(b[0], members.size());
      if (!seen[b[0]]) reached++;
      seen[b[0]] = true;
      (void)(*c)->Close();
    }
    EXPECT_EQ(reached, members.size()) << "some members never got a connection";
    EXPECT_EQ(misplaced.load(), 0) << "a connection was served off its member's thread";

    ASSERT_TRUE((*g)->Close());
    for (int i = 0; i < 1000 && ended.load() < static_cast<int>(members.size()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), static_cast<int>(members.size())) << "an accept outlived Close";
    auto after = RunSync(DialTcp(Context::Background(), to));
    EXPECT_FALSE(after.has_value()) << "the closed group still takes connections";
  }
}

// With the pool pinned, a group deals each connection to the member of the CPU it arrives on
// (for loopback, the connecting thread's): a client bound to CPU c is served by member c, on
// thread c. The port still fails a second listener as it does unpinned.
TEST(TcpGroup, PinnedThreadsServeEachConnectionOnTheCpuItArrivesOn) {
  if (!testing_support::PinIoThreads()) GTEST_SKIP() << "this process may not use every CPU, so nothing is pinned";
  auto& rt = task::Runtime::Get();
  for (size_t i = 0; i < rt.Threads(); ++i) ASSERT_EQ(testing_support::IoThreadCpus(i), std::vector<size_t>{i});
  auto g = ListenTcpGroup(kLoopback);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  const auto& members = (*g)->Members();
  ASSERT_EQ(members.size(), rt.Threads());
  const AddrPort at = (*g)->LocalAddr();
  const std::string inUse = "listen tcp " + at.String() + ": bind: address already in use";
  auto again = ListenTcpGroup(at);
  ASSERT_FALSE(again.has_value()) << "the port was shared";
  EXPECT_EQ(again.error().Message(), inUse);
  auto plain = ListenTcp(at);
  ASSERT_FALSE(plain.has_value()) << "the port was shared";
  EXPECT_EQ(plain.error().Message(), inUse);

  std::atomic<int> ended{0};
  for (size_t i = 0; i < members.size(); ++i) {
    // Each accepted connection is answered with its member's number and the CPU it is served on.
    auto loop = [](std::shared_ptr<TcpListener> m, uint8_t index, std::atomic<int>* done) -> task::Task<void> {
      for (;;) {
        auto c = co_await m->Accept();
        if (!c) break;
        const std::vector<uint8_t> b{index, static_cast<uint8_t>(::sched_getcpu())};
        (void)co_await (*c)->Write(b);
        (void)(*c)->Close();
      }
      done->fetch_add(1);
    };
    task::Spawn(members[i]->GetExecutor(), loop(members[i], static_cast<uint8_t>(i), &ended));
  }
  for (size_t cpu = 0; cpu < members.size(); ++cpu) {
    // A few from each CPU: the dealing is by CPU, not by chance. {member, CPU} per connection.
    std::vector<std::array<int, 2>> got;
    std::thread client([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) return;
      for (int k = 0; k < 3; ++k) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(at.port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::array<uint8_t, 2> b{};
        const bool served = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                            ::recv(fd, b.data(), b.size(), MSG_WAITALL) == 2;
        got.push_back(served ? std::array<int, 2>{b[0], b[1]} : std::array<int, 2>{-1, -1});
        ::close(fd);
      }
    });
    client.join();
    const int c = static_cast<int>(cpu);
    ASSERT_EQ(got.size(), 3u) << "CPU " << cpu << " could not be used";
    for (const auto& [member, servedOn] : got) {
      ASSERT_NE(member, -1) << "a connection from CPU " << cpu << " was not served";
      EXPECT_EQ(member, c) << "a connection from CPU " << cpu << " went to member " << member;
      EXPECT_EQ(servedOn, c) << "a connection from CPU " << cpu << " was served on CPU " << servedOn;
    }
  }
  ASSERT_TRUE((*g)->Close());
  for (int i = 0; i < 1000 && ended.load() < static_cast<int>(members.size()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), static_cast<int>(members.size())) << "an accept outlived Close";
}

// The text form: the host decides the family, a control hook sees the socket before it binds.
TEST(Tcp, ListenAtATextAddress) {
  struct Case {
    std::string_view network, address;
    bool ok;
    std::string_view error;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:0", true, ""},
      {"tcp", ":0", true, ""},
      {"tcp4", "localhost:0", true, ""},
      {"tcp6", "[::1]:0", true, ""},
      {"tcp4", "[::1]:0", false, "listen tcp4 [::1]:0: address [::1]:0: no suitable address"},
      {"udp", "127.0.0.1:0", false, "listen udp: unknown network"},
      {"tcp", "127.0.0.1", false, ""},
      {"tcp", "example.org:0", false, "listen tcp example.org:0: lookup example.org: no such host"},
  };
  for (const auto& c : cases) {
    int seen = -1;
    auto l = Listen(c.network, c.address, ListenOptions{.control = [&seen](int fd) -> Status {
                      seen = fd;
                      return {};
                    }});
    EXPECT_EQ(l.has_value(), c.ok) << c.network << " " << c.address;
    if (!l) {
      if (!c.error.empty()) {
        EXPECT_EQ(l.error().Message(), c.error);
      }
      continue;
    }
    EXPECT_GE(seen, 0) << "the control hook did not run";
    EXPECT_NE((*l)->LocalAddr().port, 0);
    const IP to = c.network == "tcp6" ? IP(IPv6::loopback()) : IP(IPv4::loopback());
    auto d = RunSync(DialTcp(Context::Background(), AddrPort{to, (*l)->LocalAddr().port}));
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_TRUE(RunSync((*l)->Accept()).has_value());
  }
  // A failing hook fails the listen, named by the listener.
  auto refused = Listen("tcp", "127.0.0.1:0", ListenOptions{.control = [](int) -> Status {
                          return Fail(Error("setsockopt IP_TRANSPARENT: operation not permitted"));
                        }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "listen tcp 127.0.0.1:0: setsockopt IP_TRANSPARENT: operation not permitted");
}

// Abort through a wrapper resets the peer (what the peer already holds it may still read, what
// the socket still held for it is gone); Close lets the peer read all of it, then the end.
TEST(Tcp, AbortResetsThePeerAndDropsWhatIsQueued) {
  for (bool abort : {false, true}) {
    auto [a, b] = testing_support::TcpPair();
    const std::vector<uint8_t> queued(64 << 10, 'q');
    ASSERT_TRUE(RunSync(a->Write(queued)).has_value());
    ConnPtr wrapped = NewBufferedConn(a);
    ASSERT_TRUE(abort ? Abort(wrapped).has_value() : wrapped->Close().has_value());
    auto end = RunSync([](ConnPtr c) -> task::Task<std::pair<size_t, Status>> {
      (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      std::vector<uint8_t> buf(4096);
      size_t got = 0;
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) co_return std::pair<size_t, Status>{got, Fail(n.error())};
        got += *n;
      }
    }(b));
    if (abort) {
      EXPECT_TRUE(end.second.error() == errors::ErrConnReset) << end.second.error().Message();
    } else {
      EXPECT_TRUE(end.second.error() == errors::ErrEOF) << end.second.error().Message();
      EXPECT_EQ(end.first, queued.size());
    }
    EXPECT_FALSE(RunSync(a->Write(queued)).has_value());  // closed either way
  }
}

// Reads that the socket serves at once never suspend; now and then they must still let the
// other tasks of their strand (the opposite direction of a relay, say) have a turn.
TEST(Tcp, ABusyStreamLetsTheOtherTasksOfItsStrandRun) {
  auto [a, b] = testing_support::TcpPair();
  constexpr int kWaiting = 4096;
  ASSERT_TRUE(RunSync(b->Write(std::vector<uint8_t>(kWaiting, 'x'))).has_value());
  // All of it sits in a's receive buffer before the reads start.
  const int fd = dynamic_cast<TcpConn&>(*a).NativeHandle();
  int waiting = 0;
  for (int i = 0; i < 5000 && waiting < kWaiting; ++i) {
    ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
    if (waiting < kWaiting) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(waiting, kWaiting);
  auto readBeforeTheOther = RunSync([](ConnPtr c) -> task::Task<int> {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // Queued on this strand behind the reading task.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::post(ex, [ran] { ran->store(true); });
    int got = 0;
    uint8_t byte = 0;
    while (!ran->load() && got < kWaiting) {
      auto n = co_await c->Read(std::span(&byte, 1));
      if (!n) break;
      got += static_cast<int>(*n);
    }
    co_return got;
  }(a));
  EXPECT_LT(readBeforeTheOther, kWaiting) << "the other task ran only once the reads had to wait";
}

// A Close from another thread while the connection is busy reading on an io thread: the reads
// end with ErrClosed and never reach whatever socket takes over the freed descriptor number.
TEST(Tcp, CloseDuringBusyReadsNeverReachesAReusedDescriptor) {
  for (int round = 0; round < 20; ++round) {
    auto [a, b] = testing_support::TcpPair();
    task::Event writerDone, readerDone;
    task::Spawn([](ConnPtr c, task::Event d) -> task::Task<void> {
      std::vector<uint8_t> chunk(65536, 'x');
      while (co_await c->Write(chunk)) {
      }
      d.Set();
    }(b, writerDone));
    auto stray = std::make_shared<std::atomic<bool>>(false);
    auto end = std::make_shared<std::optional<Error>>();
    task::Spawn([](ConnPtr c, std::shared_ptr<std::atomic<bool>> stray, std::shared_ptr<std::optional<Error>> end,
                   task::Event d) -> task::Task<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) {
          *end = n.error();
          break;
        }
        for (size_t i = 0; i < *n; ++i) {
          if (buf[i] != 'x') stray->store(true);
        }
      }
      d.Set();
    }(a, stray, end, readerDone));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
    ASSERT_TRUE(a->Close());
    // Sockets with bytes waiting take the lowest free descriptor numbers, a's among them;
    // non-blocking, so that a read that strays there cannot hang an io thread.
    std::vector<int> taken;
    for (int i = 0; i < 8; ++i) {
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
      ASSERT_EQ(::write(sv[0], "ZZZZ", 4), 4);
      ASSERT_EQ(::write(sv[1], "ZZZZ", 4), 4);
      taken.insert(taken.end(), {sv[0], sv[1]});
    }
    readerDone.WaitBlocking();
    (void)b->Close();
    writerDone.WaitBlocking();
    for (int fd : taken) ::close(fd);
    ASSERT_TRUE(end->has_value());
    EXPECT_TRUE(**end == errors::ErrClosed) << "round " << round << ": " << (*end)->Message();
    EXPECT_FALSE(stray->load()) << "round " << round << ": read bytes of another socket";
  }
}

// A datagram longer than the read buffer never comes out cut short as if it were whole: it is
// dropped and the read returns the next datagram that fits, for ReadFrom and ReadMsgFrom alike.
TEST(Udp, ADatagramLongerThanTheBufferIsDroppedNotCut) {
  auto x = ListenUdp(kLoopback);
  auto y = ListenUdp(kLoopback);
  ASSERT_TRUE(x.has_value() && y.has_value());
  AddrPort yAddr = *(*y)->LocalAddr().ip;
  const std::vector<uint8_t> big(20000, 'b');
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(RunSync((*x)->WriteTo(big, yAddr)).value_or(0), big.size());
    ASSERT_EQ(RunSync((*x)->WriteTo(bytes("small"), yAddr)).value_or(0), 5u);
    auto got = RunSync([](std::shared_ptr<UdpConn> c, bool msg) -> task::Task<Result<std::string>> {
      std::vector<uint8_t> buf(16384);
      size_t n = 0;
      if (msg) {
        auto r = co_await c->ReadMsgFrom(buf);
        if (!r) co_return Fail(r.error());
        n = r->n;
      } else {
        auto r = co_await c->ReadFrom(buf);
        if (!r) co_return Fail(r.error());
        n = r->first;
      }
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }(*y, round == 1));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(*got == "small") << "round " << round << ": got " << got->size() << " bytes";
  }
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
