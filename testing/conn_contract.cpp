#include "testing/conn_contract.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/pipe.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/event.hpp"

namespace testing_support {

namespace errors = core::common::errors;
namespace task = core::common::task;
using core::Fail;
using core::Result;
using core::Status;
using net::ConnPtr;
using net::Deadline;
using task::Context;
using task::RunSync;
using namespace std::chrono_literals;

namespace {

// The peer's raw end: writes pass as far as the link lets them, then wait for its release.
class HeldWriter final : public net::ConnWrapper {
 public:
  HeldWriter(net::ConnPtr c, std::shared_ptr<SplitLink> link)
      : net::ConnWrapper(std::move(c)), link_(std::move(link)) {}
  task::Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    size_t pass = link_->Take(buf.size());
    if (pass > 0) {
      auto w = co_await conn_->Write(buf.first(pass));
      if (!w) co_return Fail(w.error());
      link_->Wrote(pass);
    }
    if (pass == buf.size()) co_return buf.size();
    task::Event released = link_->Park();
    auto st = co_await released.Wait();
    if (!st) co_return Fail(st.error());
    auto rest = co_await conn_->Write(buf.subspan(pass));
    if (!rest) co_return Fail(rest.error());
    link_->Wrote(buf.size() - pass);
    co_return buf.size();
  }
  Status Close() override {
    link_->Release();  // a write waiting at the hold goes on and meets the close
    return conn_->Close();
  }

 private:
  std::shared_ptr<SplitLink> link_;
};

// The raw end under the side under test: counts what it reads.
class CountingReader final : public net::ConnWrapper {
 public:
  CountingReader(net::ConnPtr c, std::shared_ptr<SplitLink> link)
      : net::ConnWrapper(std::move(c)), link_(std::move(link)) {}
  task::Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto n = co_await conn_->Read(buf);
    if (n) link_->Read(*n);
    co_return n;
  }

 private:
  std::shared_ptr<SplitLink> link_;
};

}  // namespace

std::shared_ptr<SplitLink> SplitLink::Over(net::ConnPtr& reader, net::ConnPtr& writer) {
  auto link = std::make_shared<SplitLink>();
  reader = std::make_shared<CountingReader>(std::move(reader), link);
  writer = std::make_shared<HeldWriter>(std::move(writer), link);
  return link;
}
void SplitLink::HoldAfter(size_t n) {
  std::lock_guard lock(mu_);
  budget_ = n;
  parked_ = false;
  released_ = task::Event();
}
bool SplitLink::Held() const {
  std::lock_guard lock(mu_);
  return parked_ && read_ == written_;
}
void SplitLink::Release() {
  task::Event released;
  {
    std::lock_guard lock(mu_);
    budget_.reset();
    parked_ = false;
    released = released_;
  }
  released.Set();
}
size_t SplitLink::Take(size_t want) {
  std::lock_guard lock(mu_);
  if (!budget_) return want;
  size_t pass = std::min(want, *budget_);
  *budget_ -= pass;
  return pass;
}
task::Event SplitLink::Park() {
  std::lock_guard lock(mu_);
  if (!budget_) {  // released between Take and Park
    task::Event open;
    open.Set();
    return open;
  }
  parked_ = true;
  return released_;
}
void SplitLink::Wrote(size_t n) {
  std::lock_guard lock(mu_);
  written_ += n;
}
void SplitLink::Read(size_t n) {
  std::lock_guard lock(mu_);
  read_ += n;
}

std::tuple<net::ConnPtr, net::ConnPtr, std::shared_ptr<SplitLink>> SplitPipe() {
  auto [reader, writer] = net::Pipe();
  auto link = SplitLink::Over(reader, writer);
  return {reader, writer, link};
}

void ConnContract::SetUp() {
  auto pair = GetParam().make();
  a = std::move(pair.a);
  b = std::move(pair.b);
  link = std::move(pair.link);
}
void ConnContract::TearDown() {
  if (link) link->Release();
  if (a) (void)a->Close();
  if (b) (void)b->Close();
}
void PacketConnContract::SetUp() { p = GetParam().make(); }
void PacketConnContract::TearDown() {
  if (p.link) p.link->Release();
  if (p.a) (void)p.a->Close();
  if (p.b) (void)p.b->Close();
}

std::string CaseName(const ::testing::TestParamInfo<ConnCase>& info) { return info.param.name; }
std::string PacketCaseName(const ::testing::TestParamInfo<PacketCase>& info) { return info.param.name; }
bool LinkConnContract() { return true; }

// A test binary may take its implementations from one of the two tables only.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConnContract);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PacketConnContract);

namespace {

std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// One Read on c, as text or the error's message.
Result<std::string> readOnce(const ConnPtr& c, size_t max = 64) {
  return RunSync([](ConnPtr c, size_t max) -> task::Task<Result<std::string>> {
    std::vector<uint8_t> buf(max);
    auto n = co_await c->Read(buf);
    if (!n) co_return Fail(n.error());
    co_return str(std::span(buf).first(*n));
  }(c, max));
}
// A read running in the background; Wait() gives its text or its error.
struct PendingRead {
  task::Event done;
  std::shared_ptr<Result<std::string>> result = std::make_shared<Result<std::string>>();
  Result<std::string> Wait() {
    done.WaitBlocking();
    return *result;
  }
};
// Starts a read on c (bound to ctx when given) and gives it time to be pending.
PendingRead startRead(const ConnPtr& c, std::optional<Context> ctx = std::nullopt, size_t max = 8,
                      std::chrono::milliseconds settle = 20ms) {
  PendingRead p;
  task::Spawn([](ConnPtr c, std::optional<Context> ctx, size_t max, PendingRead p) -> task::Task<void> {
    std::vector<uint8_t> buf(max);
    // No co_await inside a conditional expression: GCC 12 miscompiles it.
    Result<size_t> n = Fail("not read");
    if (ctx) {
      n = co_await task::WithContext(*ctx, c->Read(buf));
    } else {
      n = co_await c->Read(buf);
    }
    *p.result = n ? Result<std::string>(str(std::span(buf).first(*n))) : Fail(n.error());
    p.done.Set();
  }(c, std::move(ctx), max, p));
  std::this_thread::sleep_for(settle);
  return p;
}
Status write(const ConnPtr& c, std::string_view s) {
  auto r = RunSync(c->Write(bytes(s)));
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

TEST_P(ConnContract, ReadsAndWritesBothWays) {
  ASSERT_TRUE(write(a, "ping"));
  auto got = readOnce(b);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "ping");
  ASSERT_TRUE(write(b, "pong"));
  auto back = readOnce(a);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "pong");
}

// A read waits while the same end writes (for a stream with a handshake, the first of the two
// runs it and the other waits for it): both complete, nothing crosses over.
TEST_P(ConnContract, AReadPendingWhileTheSameEndWrites) {
  auto pending = startRead(a);
  ASSERT_TRUE(write(a, "out"));
  auto got = readOnce(b);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "out");
  ASSERT_TRUE(write(b, "in"));
  auto r = pending.Wait();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "in");
}

TEST_P(ConnContract, DeadlineInterruptsAPendingReadAndKeepsTheLaterBytes) {
  ASSERT_TRUE(a->SetReadDeadline(in(30ms)));
  auto r = readOnce(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == errors::ErrTimeout);
  EXPECT_TRUE(errors::IsTimeout(r.error()));

  // The bytes that arrive after the interrupted read are not lost.
  ASSERT_TRUE(write(b, "later"));
  ASSERT_TRUE(a->SetReadDeadline({}));
  auto again = readOnce(a);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, "later");
}

TEST_P(ConnContract, PastDeadlineFailsAtOnceAndTheZeroTimeClearsIt) {
  ASSERT_TRUE(write(b, "waiting"));
  ASSERT_TRUE(a->SetDeadline(std::chrono::steady_clock::now() - 1s));
  auto r = readOnce(a);
  ASSERT_FALSE(r.has_value()) << "a past deadline fails even with data waiting";
  EXPECT_TRUE(r.error() == errors::ErrTimeout);
  auto w = RunSync(a->Write(bytes("x")));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error() == errors::ErrTimeout);

  ASSERT_TRUE(a->SetDeadline({}));
  auto ok = readOnce(a);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, "waiting");
  EXPECT_TRUE(write(a, "x"));
}

TEST_P(ConnContract, ADeadlineChangedWhileReadingTakesEffect) {
  // Set while the read is pending: it ends the read.
  auto first = startRead(a);
  ASSERT_TRUE(a->SetReadDeadline(in(10ms)));
  auto r = first.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == errors::ErrTimeout);

  // Cleared while the read is pending: the read waits for the data that comes later.
  ASSERT_TRUE(a->SetReadDeadline(in(400ms)));
  auto second = startRead(a);
  ASSERT_TRUE(a->SetReadDeadline({}));
  std::this_thread::sleep_for(500ms);  // well past the cleared deadline
  ASSERT_TRUE(write(b, "late"));
  auto late = second.Wait();
  ASSERT_TRUE(late.has_value()) << late.error().Message();
  EXPECT_EQ(*late, "late");
}

TEST_P(ConnContract, ClosingOneEndGivesEOFAtTheOther) {
  ASSERT_TRUE(write(b, "bye"));
  ASSERT_TRUE(b->Close());
  ASSERT_TRUE(b->Close()) << "idempotent";
  std::this_thread::sleep_for(20ms);  // the end of the stream is there before the reads
  auto last = readOnce(a);
  ASSERT_TRUE(last.has_value()) << "what was written before the close still arrives";
  EXPECT_EQ(*last, "bye");
  for (int i = 0; i < 2; ++i) {
    auto eof = readOnce(a);
    ASSERT_FALSE(eof.has_value()) << "read " << i << " after the data";
    EXPECT_TRUE(eof.error() == errors::ErrEOF) << "every read after the end reports it";
  }

  auto own = readOnce(b);
  ASSERT_FALSE(own.has_value());
  EXPECT_TRUE(own.error() == errors::ErrClosed);
  auto ownWrite = RunSync(b->Write(bytes("x")));
  ASSERT_FALSE(ownWrite.has_value());
  EXPECT_TRUE(ownWrite.error() == errors::ErrClosed);
  if (GetParam().writeFailsOnceThePeerClosed) {
    auto peerWrite = RunSync(a->Write(bytes("x")));
    ASSERT_FALSE(peerWrite.has_value());
    EXPECT_TRUE(peerWrite.error() == errors::ErrClosed) << peerWrite.error().Message();
  }
}

TEST_P(ConnContract, CloseFromAnotherThreadFailsAPendingRead) {
  auto pending = startRead(a);
  std::thread closer([c = a] { (void)c->Close(); });
  closer.join();
  auto r = pending.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == errors::ErrClosed);
}

namespace {

// Writes more than any socket buffers hold.
task::Task<Result<size_t>> writeMuch(ConnPtr c) {
  std::vector<uint8_t> much(size_t{64} << 20, 'w');
  co_return co_await c->Write(much);
}

}  // namespace

// A writer whose peer takes nothing fills every buffer on the way and then waits: its deadline
// ends the wait, and so does a close from another thread. Each on a pair of its own: a write cut
// by its deadline may end part-way through a frame, after which a framed stream is no longer
// whole (a peer that checks its frames may end the connection).
TEST_P(ConnContract, AWriteThePeerDoesNotTakeEndsByDeadline) {
  ASSERT_TRUE(a->SetWriteDeadline(in(50ms)));
  auto timedOut = RunSync(writeMuch(a));
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error() == errors::ErrTimeout);
}

TEST_P(ConnContract, AWriteThePeerDoesNotTakeEndsByClose) {
  task::Event done;
  auto result = std::make_shared<Result<size_t>>(Fail("not written"));
  task::Spawn([](ConnPtr c, std::shared_ptr<Result<size_t>> out, task::Event d) -> task::Task<void> {
    *out = co_await writeMuch(c);
    d.Set();
  }(a, result, done));
  std::this_thread::sleep_for(50ms);
  std::thread closer([c = a] { (void)c->Close(); });
  closer.join();
  done.WaitBlocking();
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error() == errors::ErrClosed) << result->error().Message();
}

TEST_P(ConnContract, CloseWriteIsAHalfClose) {
  ASSERT_TRUE(a->CloseWrite());
  if (!GetParam().halfClose) {
    ASSERT_TRUE(write(a, "on"));
    auto on = readOnce(b);
    ASSERT_TRUE(on) << on.error().Message();
    EXPECT_EQ(*on, "on") << "a stream without a half-close goes on after CloseWrite";
  } else {
    auto eof = readOnce(b);
    ASSERT_FALSE(eof.has_value());
    EXPECT_TRUE(eof.error() == errors::ErrEOF);
  }
  ASSERT_TRUE(write(b, "still open"));
  auto back = readOnce(a);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "still open");
}

TEST_P(ConnContract, CancellingAContextEndsAWrappedReadAndLosesNothing) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(root);
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);
  auto pending = startRead(a, grandchild);
  cancel();
  auto canceled = pending.Wait();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error() == errors::ErrCanceled);

  ASSERT_TRUE(write(b, "after"));
  auto r = readOnce(a);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "after");
  cancelChild();
  cancelGrandchild();
}

TEST_P(ConnContract, ALargeTransferArrivesWholeAndInOrder) {
  std::vector<uint8_t> sent(1 << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  task::Spawn([](ConnPtr c, const std::vector<uint8_t>* data) -> task::Task<void> {
    auto w = co_await c->Write(*data);
    EXPECT_TRUE(w.has_value());
    (void)c->CloseWrite();
  }(b, &sent));
  std::vector<uint8_t> got = RunSync([](ConnPtr c) -> task::Task<std::vector<uint8_t>> {
    std::vector<uint8_t> all;
    std::array<uint8_t, 3000> buf{};  // not a divisor of the pipe's ring
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      all.insert(all.end(), buf.begin(), buf.begin() + *n);
    }
    co_return all;
  }(a));
  EXPECT_TRUE(got == sent) << "got " << got.size() << " bytes";
}

TEST_P(ConnContract, ReadFullTellsAShortRecordFromAnEmptyStream) {
  ASSERT_TRUE(write(b, "abc"));
  ASSERT_TRUE(b->CloseWrite());
  std::array<uint8_t, 2> two{};
  ASSERT_TRUE(RunSync(ReadFull(*a, two)).has_value());
  EXPECT_EQ(str(two), "ab");
  auto part = RunSync(ReadFull(*a, two));
  ASSERT_FALSE(part.has_value());
  EXPECT_TRUE(part.error() == errors::ErrUnexpectedEOF);
  auto none = RunSync(ReadFull(*a, two));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error() == errors::ErrEOF);
}

// A waiter whose context ends reports that end, never success; the connection goes on both ways.
TEST_P(ConnContract, ACancelledWaiterNeverReportsSuccess) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto pending = startRead(a, ctx);
  auto r = pending.Wait();
  cancel();
  ASSERT_FALSE(r.has_value()) << "a wait that was cut short reported " << *r;
  EXPECT_TRUE(r.error() == errors::ErrDeadlineExceeded) << r.error().Message();
  ASSERT_TRUE(write(a, "still"));
  auto got = readOnce(b);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "still");
}

namespace {

// A write running in the background; Done() tells whether it has ended, Wait() gives its result.
struct PendingWrite {
  task::Event done;
  std::shared_ptr<Status> result = std::make_shared<Status>(Fail("not written"));
  bool Done() const { return done.IsSet(); }
  Status Wait() const {
    done.WaitBlocking();
    return *result;
  }
};
PendingWrite startWrite(task::Task<Status> write) {
  PendingWrite w;
  task::Spawn([](task::Task<Status> write, PendingWrite w) -> task::Task<void> {
    *w.result = co_await std::move(write);
    w.done.Set();
  }(std::move(write), w));
  return w;
}
// Polls cond for up to 10 s (generous: the machine may be loaded).
bool eventually(const std::function<bool()>& cond) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
// Where the split cases cut the peer's next write: every place in the first 40 bytes, which
// covers the headers of every framing (and, for the first write, the start of a handshake).
constexpr size_t kSplitOffsets = 40;

}  // namespace

// The peer writes the first bytes of a frame, the reader's deadline passes while it waits for
// the rest, then the rest arrives: the next reads give the whole payload, nothing lost and
// nothing misread, wherever the frame was cut.
TEST_P(ConnContract, ADeadlineInsideASplitFrameLosesNothing) {
  if (!link) GTEST_SKIP() << "this row runs over nothing the test can hold part-way";
  if (GetParam().firstAnswerWhole) {
    ASSERT_TRUE(write(b, "first"));
    auto first = readOnce(a);
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_EQ(*first, "first");
  }
  for (size_t at = 1; at <= kSplitOffsets; ++at) {
    SCOPED_TRACE("cut after " + std::to_string(at) + " bytes");
    const std::string payload = "split frame " + std::to_string(at) + " whole";
    std::string got;
    link->HoldAfter(at);
    auto pending = startRead(a, std::nullopt, 64, 0ms);
    auto written = startWrite([](ConnPtr c, std::string s) -> task::Task<Status> {
      auto w = co_await c->Write(bytes(s));
      if (!w) co_return Fail(w.error());
      co_return Status{};
    }(b, payload));
    // Until the write waits at the cut and the reader has taken everything before it; a read
    // that ends on the way hands out a part of the payload, and the next one goes on waiting.
    ASSERT_TRUE(eventually([&] {
      if (pending.done.IsSet()) {
        auto part = pending.Wait();
        if (!part) return true;  // reported below
        got += *part;
        pending = startRead(a, std::nullopt, 64, 0ms);
      }
      return link->Held() || written.Done();
    })) << "the reader never took the bytes before the cut";
    ASSERT_TRUE(a->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
    auto cut = pending.Wait();
    if (cut) {
      got += *cut;
    } else {
      ASSERT_TRUE(cut.error() == errors::ErrTimeout) << cut.error().Message();
    }
    ASSERT_TRUE(a->SetReadDeadline(in(10s)));
    link->Release();
    auto w = written.Wait();
    ASSERT_TRUE(w) << w.error().Message();
    while (got.size() < payload.size()) {
      auto more = readOnce(a);
      ASSERT_TRUE(more) << more.error().Message() << " after " << got.size() << " bytes";
      got += *more;
    }
    ASSERT_EQ(got, payload);
    ASSERT_TRUE(a->SetReadDeadline({}));
  }
  // Both ways still work after all the cuts.
  ASSERT_TRUE(write(a, "ping"));
  auto back = readOnce(b);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "ping");
}

namespace {

// One ReadFrom into a buffer of size max: the datagram as text and its source.
Result<std::pair<std::string, net::AddrPort>> readFrom(const net::PacketConnPtr& pc, size_t max = 2048) {
  return RunSync([](net::PacketConnPtr pc, size_t max) -> task::Task<Result<std::pair<std::string, net::AddrPort>>> {
    std::vector<uint8_t> buf(max);
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return std::pair{str(std::span(buf).first(r->first)), r->second};
  }(pc, max));
}
Status writeTo(const net::PacketConnPtr& pc, std::string_view s, net::AddrPort to) {
  auto w = RunSync(pc->WriteTo(bytes(s), to));
  if (!w) return Fail(w.error());
  return {};
}

}  // namespace

TEST_P(PacketConnContract, DatagramsBothWays) {
  ASSERT_TRUE(p.a->SetReadDeadline(in(10s)));
  ASSERT_TRUE(p.b->SetReadDeadline(in(10s)));
  ASSERT_TRUE(writeTo(p.a, "ping", p.toB));
  auto got = readFrom(p.b);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, "ping");
  ASSERT_TRUE(writeTo(p.b, "pong", p.toA));
  auto back = readFrom(p.a);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->first, "pong");
}

TEST_P(PacketConnContract, DeadlinesEndAWaitAndLoseNothing) {
  ASSERT_TRUE(p.a->SetReadDeadline(in(30ms)));
  auto r = readFrom(p.a);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::IsTimeout(r.error())) << r.error().Message();
  ASSERT_TRUE(p.a->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
  ASSERT_FALSE(readFrom(p.a).has_value()) << "a past deadline fails at once";
  ASSERT_TRUE(writeTo(p.b, "later", p.toA));
  ASSERT_TRUE(p.a->SetReadDeadline(in(10s)));
  auto got = readFrom(p.a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, "later");
}

// The rule for a datagram larger than the reader's buffer: it is dropped whole and the read goes
// on with the next one; the read never returns it cut short and never fails because of it.
TEST_P(PacketConnContract, ADatagramLargerThanTheBufferIsDroppedWhole) {
  ASSERT_TRUE(writeTo(p.b, std::string(1500, 'L'), p.toA));
  ASSERT_TRUE(writeTo(p.b, "fits", p.toA));
  ASSERT_TRUE(p.a->SetReadDeadline(in(10s)));
  auto got = readFrom(p.a, 1000);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, "fits");
}

TEST_P(PacketConnContract, ACancelledWaiterNeverReportsSuccess) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto r = RunSync([](net::PacketConnPtr pc, Context c) -> task::Task<Result<size_t>> {
    std::vector<uint8_t> buf(64);
    auto read = [](net::PacketConnPtr pc, std::span<uint8_t> b) -> task::Task<Result<size_t>> {
      auto r = co_await pc->ReadFrom(b);
      if (!r) co_return Fail(r.error());
      co_return r->first;
    };
    auto op = read(pc, buf);
    co_return co_await task::WithContext(c, std::move(op));
  }(p.a, ctx));
  cancel();
  ASSERT_FALSE(r.has_value()) << "a wait that was cut short reported success";
  EXPECT_TRUE(r.error() == errors::ErrDeadlineExceeded) << r.error().Message();
  ASSERT_TRUE(writeTo(p.b, "after", p.toA));
  ASSERT_TRUE(p.a->SetReadDeadline(in(10s)));
  auto got = readFrom(p.a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, "after");
}

// The packet form of the split frame: a datagram whose frame arrives in two parts around the
// reader's deadline is read whole afterwards, wherever it was cut.
TEST_P(PacketConnContract, ADeadlineInsideASplitFrameLosesNothing) {
  if (!p.link) GTEST_SKIP() << "this row runs over datagrams, which arrive whole or not at all";
  using Got = Result<std::pair<std::string, net::AddrPort>>;
  for (size_t at = 1; at <= kSplitOffsets; ++at) {
    SCOPED_TRACE("cut after " + std::to_string(at) + " bytes");
    const std::string payload = "split datagram " + std::to_string(at) + " whole";
    p.link->HoldAfter(at);
    task::Event readDone;
    auto first = std::make_shared<Got>(Fail("not read"));
    task::Spawn([](net::PacketConnPtr pc, std::shared_ptr<Got> out, task::Event done) -> task::Task<void> {
      std::vector<uint8_t> buf(2048);
      auto r = co_await pc->ReadFrom(buf);
      if (r) {
        *out = std::pair{str(std::span(buf).first(r->first)), r->second};
      } else {
        *out = Fail(r.error());
      }
      done.Set();
    }(p.a, first, readDone));
    auto written = startWrite([](net::PacketConnPtr pc, std::string s, net::AddrPort to) -> task::Task<Status> {
      auto w = co_await pc->WriteTo(bytes(s), to);
      if (!w) co_return Fail(w.error());
      co_return Status{};
    }(p.b, payload, p.toA));
    ASSERT_TRUE(eventually([&] { return p.link->Held() || written.Done() || readDone.IsSet(); }))
        << "the reader never took the bytes before the cut";
    ASSERT_TRUE(p.a->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
    readDone.WaitBlocking();
    ASSERT_TRUE(p.a->SetReadDeadline(in(10s)));
    p.link->Release();
    auto w = written.Wait();
    ASSERT_TRUE(w) << w.error().Message();
    Got got = *first;
    if (!got) {
      ASSERT_TRUE(errors::IsTimeout(got.error())) << got.error().Message();
      got = readFrom(p.a);
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->first, payload);
    ASSERT_TRUE(p.a->SetReadDeadline({}));
  }
  ASSERT_TRUE(p.b->SetReadDeadline(in(10s)));
  ASSERT_TRUE(writeTo(p.a, "ping", p.toB));
  auto back = readFrom(p.b);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->first, "ping");
}

TEST_P(PacketConnContract, CloseEndsAPendingReadAndEveryLaterOne) {
  task::Event done;
  auto result = std::make_shared<Result<std::pair<std::string, net::AddrPort>>>(Fail("not read"));
  std::thread reader([&] {
    *result = readFrom(p.a);
    done.Set();
  });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(p.a->Close());
  done.WaitBlocking();
  reader.join();
  ASSERT_FALSE(result->has_value());
  EXPECT_FALSE(readFrom(p.a).has_value());
  EXPECT_FALSE(RunSync(p.a->WriteTo(bytes("x"), p.toB)).has_value());
}

}  // namespace testing_support
