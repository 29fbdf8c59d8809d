/*
 * Checks a connection that dials only at its first Write, whose bytes travel as the early data of
 * the dial. In most tests newConn builds it over PipeDial, whose dial function writes those bytes
 * into an in-memory pipe, and the test plays the server through the far end. The events and
 * counters in PipeDial are shared with that function, so a test can hold up, fail or observe a
 * dial from outside. The last two tests go through DialContext and a real loopback listener
 * instead.
 */
#include "core/component/dialer/tfo.hpp"

#include <gtest/gtest.h>

#include "core/common/net/pipe.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/event.hpp"
#include "core/component/dialer/dialer.hpp"

namespace core::component::dialer {
namespace {

namespace net = common::net;
namespace task = common::task;
namespace errors = common::errors;
using std::chrono::seconds;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A dial function over an in-memory pipe: the far end plays the server.
struct PipeDial {
  // Null until fn() has run, so a test must build its connection before it uses the server end.
  net::ConnPtr far;
  std::shared_ptr<task::Event> gate;  // when set, the dial waits for it (and ignores cancellation)
  // Set on entry to the dial, before any waiting, which lets a test block until a dial is under
  // way.
  std::shared_ptr<task::Event> started = std::make_shared<task::Event>();
  // Shared with the dial function, so a value stored after fn() still counts. Each failing dial
  // takes one off.
  std::shared_ptr<std::atomic<int>> failuresLeft = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<uint8_t>> early = std::make_shared<std::vector<uint8_t>>();

  // The lambda copies the shared pointers, not PipeDial itself. A gate assigned after this call is
  // therefore not seen, while changes to what the pointers refer to are.
  tfoConn::DialFn fn() {
    auto [a, b] = net::Pipe();
    far = b;
    return [near = a, gate = gate, started = started, failuresLeft = failuresLeft, early = early](
               Context, std::vector<uint8_t> first) -> Task<Result<net::ConnPtr>> {
      started->Set();
      if (gate) co_await gate->Wait();
      if (failuresLeft->load() > 0) {
        // A refused dial leaves the pipe untouched, so a later dial can still succeed over the
        // same near end.
        --*failuresLeft;
        co_return Fail(Error("connection refused"));
      }
      *early = first;
      // The early data reaches the server with the handshake.
      auto w = co_await near->Write(first);
      if (!w) co_return Fail(w.error());
      co_return near;
    };
  }
};

std::shared_ptr<tfoConn> newConn(PipeDial& d) {
  // The connection receives both the context and its cancel function; the test keeps neither.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  return std::make_shared<tfoConn>(ctx, cancel, d.fn());
}

// Blocks for a single Read of up to 64 bytes. A failure comes back as text with the prefix "error:
// ", so a test can compare data and the end of the stream in the same way.
std::string readSome(net::Conn& c) {
  return task::RunSync([](net::Conn& c) -> Task<std::string> {
    std::vector<uint8_t> buf(64);
    auto n = co_await c.Read(buf);
    if (!n) co_return "error: " + n.error().Message();
    co_return std::string(buf.begin(), buf.begin() + *n);
  }(c));
}

TEST(TfoConn, ReadWaitsForTheFirstWriteWhichCarriesTheEarlyData) {
  PipeDial d;
  auto c = newConn(d);
  EXPECT_TRUE(c->NeedHandshake());
  EXPECT_EQ(c->Upstream(), nullptr);
  EXPECT_EQ(c->RemoteAddr(), net::Addr{});

  task::Event readDone;
  std::string got;
  // The coroutine takes its values as parameters because the lambda object is gone once this
  // statement ends, while parameters live in the coroutine frame. The string is only a reference,
  // so the test has to wait for readDone before it returns.
  task::Spawn([](std::shared_ptr<tfoConn> c, std::string& got, task::Event done) -> Task<void> {
    std::vector<uint8_t> buf(64);
    auto n = co_await c->Read(buf);
    got = n ? std::string(buf.begin(), buf.begin() + *n) : "error: " + n.error().Message();
    done.Set();
  }(c, got, readDone));

  // Nothing here makes sure that the Read is already waiting. The expected result is the same
  // whichever of the two starts first.
  auto w = task::RunSync(c->Write(bytes("hello")));
  ASSERT_TRUE(w) << w.error().Message();
  // The bytes carried by the dial count as written, so the caller sees the full length.
  EXPECT_EQ(*w, 5u);
  EXPECT_FALSE(c->NeedHandshake());
  EXPECT_EQ(std::string(d.early->begin(), d.early->end()), "hello");
  EXPECT_EQ(readSome(*d.far), "hello");

  // The server answers; the waiting Read gets it.
  ASSERT_TRUE(task::RunSync(d.far->Write(bytes("world"))));
  // Waiting comes before looking at the string, which the reading task fills just before it sets
  // the event.
  readDone.WaitBlocking();
  EXPECT_EQ(got, "world");
}

// Starts a Read on c and returns once it waits; the result lands in err.
void startWaitingRead(std::shared_ptr<tfoConn> c, std::optional<Error>& err, task::Event done) {
  auto strand = task::NewStrand();
  task::Spawn(strand, [](std::shared_ptr<tfoConn> c, std::optional<Error>& err, task::Event done) -> Task<void> {
    uint8_t buf[8];
    auto n = co_await c->Read(buf);
    if (!n) err = n.error();
    done.Set();
  }(c, err, done));
  // The strand runs this only after the Read has suspended in its wait.
  task::RunSync([]() -> Task<void> { co_return; }(), strand);
}

TEST(TfoConn, CloseWakesAWaitingReadWithUnexpectedEOF) {
  PipeDial d;
  auto c = newConn(d);
  task::Event readDone;
  std::optional<Error> err;
  startWaitingRead(c, err, readDone);
  // The Read is still pending here, so the error checked below results from the Close and not from
  // an earlier failure.
  EXPECT_FALSE(readDone.IsSet());
  ASSERT_TRUE(c->Close());
  readDone.WaitBlocking();
  ASSERT_TRUE(err);
  EXPECT_TRUE(*err == errors::ErrUnexpectedEOF) << err->Message();

  uint8_t buf[8];
  // Operations begun after the Close report ErrClosed, unlike the Read that was already waiting,
  // which got ErrUnexpectedEOF.
  auto r = task::RunSync(c->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == errors::ErrClosed);
  auto w = task::RunSync(c->Write(bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error() == errors::ErrClosed);
}

TEST(TfoConn, EndOfTheDialContextFailsAWaitingRead) {
  PipeDial d;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The connection gets an empty cancel function, and the test keeps the real one, so the context
  // ends from outside without a Close.
  auto c = std::make_shared<tfoConn>(
      ctx, [] {}, d.fn());
  task::Event readDone;
  std::optional<Error> err;
  startWaitingRead(c, err, readDone);
  cancel();
  readDone.WaitBlocking();
  ASSERT_TRUE(err);
  EXPECT_TRUE(*err == errors::ErrUnexpectedEOF) << err->Message();
}

TEST(TfoConn, AFailedFirstWriteLeavesItUnconnectedForTheNextTry) {
  PipeDial d;
  // The first dial brings the count from 1 to 0 and fails; the second finds 0 and goes through.
  d.failuresLeft->store(1);
  auto c = newConn(d);
  auto first = task::RunSync(c->Write(bytes("one")));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "connection refused");
  EXPECT_TRUE(c->NeedHandshake());
  auto second = task::RunSync(c->Write(bytes("two")));
  ASSERT_TRUE(second);
  // The server sees only "two": the bytes of the failed Write are not sent again.
  EXPECT_EQ(readSome(*d.far), "two");
}

TEST(TfoConn, DeadlineSetBeforeTheFirstWriteIsNotKept) {
  PipeDial d;
  auto c = newConn(d);
  // A past deadline would fail every later operation at once if it were kept.
  ASSERT_TRUE(c->SetDeadline(std::chrono::steady_clock::now() - seconds(1)));
  ASSERT_TRUE(c->SetReadDeadline(std::chrono::steady_clock::now() - seconds(1)));
  ASSERT_TRUE(task::RunSync(c->Write(bytes("ping"))));
  EXPECT_EQ(readSome(*d.far), "ping");
  ASSERT_TRUE(task::RunSync(d.far->Write(bytes("pong"))));
  EXPECT_EQ(readSome(*c), "pong");
}

TEST(TfoConn, CloseDuringTheFirstDialClosesTheConnectionThatDialStillMakes) {
  PipeDial d;
  // Has to be set before newConn, because fn() copies the gate pointer at that moment.
  d.gate = std::make_shared<task::Event>();
  auto c = newConn(d);
  task::Event writeDone;
  std::optional<Error> err;
  task::Spawn([](std::shared_ptr<tfoConn> c, std::optional<Error>& err, task::Event done) -> Task<void> {
    auto w = co_await c->Write(bytes("late"));
    if (!w) err = w.error();
    done.Set();
  }(c, err, writeDone));
  // Makes sure the Close falls inside the dial. Without this wait it could come before the Write
  // had begun, which is a different case.
  d.started->WaitBlocking();
  ASSERT_TRUE(c->Close());
  d.gate->Set();  // the dial completes after the Close
  writeDone.WaitBlocking();
  ASSERT_TRUE(err);
  EXPECT_TRUE(*err == errors::ErrClosed) << err->Message();
  EXPECT_EQ(c->Upstream(), nullptr);
  // The connection the dial made was closed, not left behind: the server sees its end.
  EXPECT_EQ(readSome(*d.far), "late");
  // The dial function had written "late" itself after the gate opened, so those bytes arrive first
  // and the end of the stream follows.
  EXPECT_EQ(readSome(*d.far), "error: EOF");
}

TEST(TfoDial, RealFastOpenConnectionCarriesTheFirstBytes) {
  // Port 0 lets the system choose a free port, which is then read back from the listener.
  auto l = net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0});
  ASSERT_TRUE(l);
  const std::string addr = (*l)->LocalAddr().String();
  auto conn = task::RunSync(DialContext(Context::Background(), "tcp", addr, {WithTFO(true)}));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto tfo = std::dynamic_pointer_cast<tfoConn>(*conn);
  ASSERT_TRUE(tfo) << "a TFO dial hands back a connection that dials on its first write";
  EXPECT_TRUE(tfo->NeedHandshake());

  ASSERT_TRUE(task::RunSync((*conn)->Write(bytes("hello"))));
  EXPECT_FALSE(tfo->NeedHandshake());
  EXPECT_EQ((*conn)->RemoteAddr().String(), addr);
  // Accepting after the Write is fine, since the kernel completes the handshake and queues the
  // connection for the listener.
  auto server = task::RunSync((*l)->Accept());
  ASSERT_TRUE(server);
  EXPECT_EQ(readSome(**server), "hello");
  ASSERT_TRUE(task::RunSync((*server)->Write(bytes("back"))));
  EXPECT_EQ(readSome(**conn), "back");
}

TEST(TfoDial, FirstWriteFailsOnceTheDialContextHasEnded) {
  auto l = net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0});
  ASSERT_TRUE(l);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Succeeds because nothing has been dialed yet; the canceled context shows up only at the Write,
  // as ErrCanceled.
  auto conn = task::RunSync(DialContext(ctx, "tcp4", (*l)->LocalAddr().String(), {WithTFO(true)}));
  ASSERT_TRUE(conn) << conn.error().Message();
  cancel();
  auto w = task::RunSync((*conn)->Write(bytes("hello")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error() == errors::ErrCanceled) << w.error().Message();
}

}  // namespace
}  // namespace core::component::dialer
