#include "core/common/net/relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <numeric>

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/common/net/pipe.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/event.hpp"
#include "testing/conn_pair.hpp"
#include "testing/pinned.hpp"
#include "testing/script_conn.hpp"

namespace core::common::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing_support::ScriptConn;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A wrapper that a relay may not look through, so that it takes the buffered copy.
class Opaque final : public ConnWrapper {
 public:
  using ConnWrapperOf::ConnWrapperOf;
};

// The four ends of a relayed connection: client - in | relay | out - server.
struct Line {
  ConnPtr client, in, out, server;
};
Line line() {
  auto [client, in] = testing_support::TcpPair();
  auto [out, server] = testing_support::TcpPair();
  return {client, in, out, server};
}

// Everything c sends until its end of stream.
Task<Result<std::string>> readAll(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (n.error() == errors::ErrEOF) co_return out;
      co_return Fail(n.error());
    }
    out.append(buf.begin(), buf.begin() + *n);
  }
}

Task<Status> writeAll(ConnPtr c, std::string data) {
  if (auto w = co_await c->Write(bytes(data)); !w) co_return Fail(w.error());
  co_return Status{};
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// One side of a relayed connection: sends all of data, half-closes, and reads until the
// other side's end; fails when the sending fails.
Task<Result<std::string>> exchange(ConnPtr c, std::string data) {
  auto sendAll = [](ConnPtr c, std::string d) -> Task<Status> {
    auto st = co_await writeAll(c, std::move(d));
    (void)c->CloseWrite();
    co_return st;
  };
  auto [w, got] = co_await (sendAll(c, std::move(data)) && readAll(c));
  if (!w) co_return Fail(w.error());
  co_return got;
}

Task<int> relayedWith(ConnPtr l, ConnPtr r, RelayLimits limits) {
  co_await Relay(std::move(l), std::move(r), limits);
  co_return 0;
}

// Relay as a value-returning task, to run beside the two sides with &&.
Task<int> relayed(ConnPtr l, ConnPtr r) {
  co_await Relay(std::move(l), std::move(r));
  co_return 0;
}

// Splice: plain TCP on both sides. Buffered: neither side may be looked through. Mixed: a
// plain TCP client (read straight from its socket) and an outbound protocol connection.
enum class Path { Splice, Buffered, Mixed };
const char* name(Path p) { return p == Path::Splice ? "splice" : p == Path::Buffered ? "buffered" : "mixed"; }
constexpr Path kPaths[] = {Path::Splice, Path::Buffered, Path::Mixed};

// The relay's ends as the tunnel would hand them over: an accepted connection behind a
// BufferedConn, and the outbound one; opaque wrappers force the buffered copy.
std::pair<ConnPtr, ConnPtr> relayEnds(Path p, ConnPtr inbound, ConnPtr outbound) {
  if (p == Path::Buffered)
    return {std::make_shared<Opaque>(NewBufferedConn(inbound)), std::make_shared<Opaque>(outbound)};
  if (p == Path::Mixed) return {NewBufferedConn(inbound), std::make_shared<Opaque>(outbound)};
  return {NewBufferedConn(inbound), outbound};
}

TEST(Relay, ChoosesSpliceOnlyForPlainTcpChains) {
  auto [a, b] = testing_support::TcpPair();
  EXPECT_TRUE(FindSpliceEnd(a));
  EXPECT_TRUE(FindSpliceEnd(NewBufferedConn(a)));
  EXPECT_FALSE(FindSpliceEnd(std::make_shared<Opaque>(a)));
  auto [p, q] = Pipe();
  EXPECT_FALSE(FindSpliceEnd(p));
  EXPECT_FALSE(FindSpliceEnd(NewBufferedConn(p)));
  (void)a->Close();
  (void)b->Close();
  (void)p->Close();
  (void)q->Close();
}

// Both directions at once, megabytes each way, each side half-closing when done: every byte
// arrives in order and each side sees the other's end of stream.
TEST(Relay, CopiesBothWaysAndPassesHalfCloses) {
  for (Path path : kPaths) {
    const std::string up = pattern(8 << 20, 1), down = pattern(5 << 20, 2);
    const Line ln = line();
    auto got = task::RunSync([&]() -> Task<std::pair<Result<std::string>, Result<std::string>>> {
      auto [client, in, out, server] = ln;
      auto [l, r] = relayEnds(path, in, out);
      auto [fromServer, fromClient, done] = co_await (exchange(client, up) && exchange(server, down) && relayed(l, r));
      (void)done;
      (void)client->Close();
      (void)server->Close();
      co_return std::pair{std::move(fromServer), std::move(fromClient)};
    }());
    ASSERT_TRUE(got.first && got.second) << name(path);
    EXPECT_TRUE(*got.first == down) << name(path) << ": client got " << got.first->size() << " bytes";
    EXPECT_TRUE(*got.second == up) << name(path) << ": server got " << got.second->size() << " bytes";
  }
}

// A counting wrapper, as the traffic statistics put around a connection.
class Counting final : public ConnWrapper, public ByteCounter {
 public:
  using ConnWrapperOf::ConnWrapperOf;
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto n = co_await conn_->Read(buf);
    if (n) CountRead(*n);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto n = co_await conn_->Write(buf);
    if (n) CountWritten(*n);
    co_return n;
  }
  ConnRoles Roles() noexcept override { return RolesOf(this); }
  void CountRead(size_t n) override { read += n; }
  void CountWritten(size_t n) override { written += n; }
  std::atomic<size_t> read{0}, written{0};
};

// A relay that reads or writes past a counting wrapper tells it of every byte, including
// the ones a peek left waiting, whichever path it takes.
TEST(Relay, CountsWhatItMovesPastACountingWrapper) {
  for (Path path : kPaths) {
    const std::string up = pattern(300000, 3), down = pattern(200000, 4);
    const Line ln = line();
    std::shared_ptr<Counting> counted;
    auto ok = task::RunSync([&]() -> Task<bool> {
      auto [client, in, out, server] = ln;
      co_await writeAll(client, up.substr(0, 10));
      auto bc = NewBufferedConn(in);
      (void)co_await bc->Peek(10);
      auto [l, r] = relayEnds(path, bc, out);
      counted = std::make_shared<Counting>(l);
      auto [atServer, atClient, done] =
          co_await (exchange(server, down) && exchange(client, up.substr(10)) && relayed(counted, r));
      (void)done;
      co_return atServer&& atClient&&* atServer == up&&* atClient == down;
    }());
    EXPECT_TRUE(ok) << name(path);
    EXPECT_EQ(counted->read.load(), up.size()) << name(path);
    EXPECT_EQ(counted->written.load(), down.size()) << name(path);
  }
}

// Between two plain sockets: bytes that come in pieces, one exchange at a time (a ping-pong
// of small and of larger pieces, many splices each), arrive whole and in order and are all
// counted.
TEST(Relay, APingPongExchangeBetweenPlainSocketsArrivesIntactAndCounted) {
  struct Case {
    size_t piece;
    int rounds;
  };
  for (const Case c : {Case{100, 800}, Case{8191, 12}, Case{8192, 12}, Case{20000, 5}}) {
    const Line ln = line();
    auto counted = std::make_shared<Counting>(ln.in);
    auto ok = task::RunSync([&]() -> Task<bool> {
      auto [client, in, out, server] = ln;
      // The client sends a piece and waits for the server's answer of the same size.
      auto ask = [](ConnPtr cl, Case c) -> Task<bool> {
        bool same = true;
        for (int i = 0; i < c.rounds; ++i) {
          const std::string piece = pattern(c.piece, i);
          if (!co_await writeAll(cl, piece)) co_return false;
          std::string back(c.piece, '\0');
          auto n = co_await ReadFull(*cl, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()));
          if (!n) co_return false;
          same = same && back == pattern(c.piece, i + 1000);
        }
        (void)cl->CloseWrite();
        auto rest = co_await readAll(cl);
        co_return same&& rest && rest->empty();
      };
      auto answer = [](ConnPtr sv, Case c) -> Task<bool> {
        bool same = true;
        for (int i = 0; i < c.rounds; ++i) {
          std::string got(c.piece, '\0');
          auto n = co_await ReadFull(*sv, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
          if (!n) co_return false;
          same = same && got == pattern(c.piece, i);
          if (!co_await writeAll(sv, pattern(c.piece, i + 1000))) co_return false;
        }
        auto rest = co_await readAll(sv);
        (void)sv->CloseWrite();
        co_return same&& rest && rest->empty();
      };
      auto [asked, answered, done] = co_await (ask(client, c) && answer(server, c) && relayed(counted, out));
      (void)done;
      (void)client->Close();
      (void)server->Close();
      co_return asked&& answered;
    }());
    EXPECT_TRUE(ok) << "pieces of " << c.piece;
    const size_t each = c.piece * static_cast<size_t>(c.rounds);
    EXPECT_EQ(counted->read.load(), each) << "pieces of " << c.piece;
    EXPECT_EQ(counted->written.load(), each) << "pieces of " << c.piece;
  }
}

// A half-closed client still gets the whole answer: the request's end reaches the server, whose
// reply comes back after it.
TEST(Relay, AnswerAfterTheClientsHalfClose) {
  for (Path path : kPaths) {
    const Line ln = line();
    auto reply = task::RunSync([&]() -> Task<Result<std::string>> {
      auto [client, in, out, server] = ln;
      auto [l, r] = relayEnds(path, in, out);
      auto serve = [](ConnPtr s) -> Task<Status> {
        auto req = co_await readAll(s);  // until the client's half-close
        if (!req) co_return Fail(req.error());
        auto st = co_await writeAll(s, "got " + *req);
        (void)s->Close();
        co_return st;
      };
      auto ask = [](ConnPtr c) -> Task<Result<std::string>> {
        if (auto st = co_await writeAll(c, "question"); !st) co_return Fail(st.error());
        (void)c->CloseWrite();
        co_return co_await readAll(c);
      };
      auto [served, answer, done] = co_await (serve(server) && ask(client) && relayed(l, r));
      (void)done;
      EXPECT_TRUE(served);
      (void)client->Close();
      co_return answer;
    }());
    ASSERT_TRUE(reply) << name(path) << ": " << reply.error().Message();
    EXPECT_EQ(*reply, "got question") << name(path);
  }
}

// A server that starts reading late pushes back on the relay; nothing is lost or reordered
// while the relay waits for it.
TEST(Relay, WaitsForASlowReaderWithoutLosingBytes) {
  for (Path path : kPaths) {
    const std::string up = pattern(6 << 20, 3);
    const Line ln = line();
    auto got = task::RunSync([&]() -> Task<Result<std::string>> {
      auto [client, in, out, server] = ln;
      auto [l, r] = relayEnds(path, in, out);
      auto send = [](ConnPtr c, const std::string& d) -> Task<Status> {
        auto st = co_await writeAll(c, d);
        (void)c->CloseWrite();
        co_return st;
      };
      auto lateReader = [](ConnPtr s) -> Task<Result<std::string>> {
        (void)co_await task::Sleep(task::Context::Background(), std::chrono::milliseconds(300));
        auto got = co_await readAll(s);
        (void)s->Close();
        co_return got;
      };
      auto [sent, received, done] = co_await (send(client, up) && lateReader(server) && relayed(l, r));
      (void)done;
      EXPECT_TRUE(sent) << name(path);
      (void)client->Close();
      co_return received;
    }());
    ASSERT_TRUE(got) << name(path) << ": " << got.error().Message();
    EXPECT_TRUE(*got == up) << name(path) << ": got " << got->size() << " bytes";
  }
}

// Spliced relays share their threads' pipes, buffered ones in bulk their threads' pool: many at
// once, some of them cut off by their server part-way, each server still gets exactly its own
// client's bytes, on every path.
TEST(Relay, RelaysAtOnceKeepTheirOwnBytes) {
  for (Path path : kPaths) {
    constexpr int kLines = 8;
    struct Outcome {
      task::Event done;
      Result<std::string> got = Fail("not run");
    };
    std::vector<std::shared_ptr<Outcome>> outcomes;
    std::vector<std::string> sent;
    for (int i = 0; i < kLines; ++i) {
      const bool cutOff = i % 2 == 1;  // this server takes a little and then goes away
      sent.push_back(pattern(4 << 20, 10 + i));
      auto out = std::make_shared<Outcome>();
      outcomes.push_back(out);
      const Line ln = line();
      task::Spawn([](Line ln, Path path, std::string data, bool cutOff, std::shared_ptr<Outcome> out) -> Task<void> {
        auto send = [](ConnPtr c, const std::string& d) -> Task<Status> {
          auto st = co_await writeAll(c, d);
          (void)c->CloseWrite();
          co_return st;
        };
        auto receive = [](ConnPtr s, bool cutOff) -> Task<Result<std::string>> {
          if (cutOff) {
            // Gone in the middle of a fast transfer, with bytes on their way through a pipe.
            std::vector<uint8_t> some(1 << 20);
            (void)co_await ReadFull(*s, some);
            (void)s->Close();
            co_return std::string();
          }
          // A late start makes the relay push back and spill.
          (void)co_await task::Sleep(task::Context::Background(), std::chrono::milliseconds(50));
          auto got = co_await readAll(s);
          (void)s->Close();
          co_return got;
        };
        auto [l, r] = relayEnds(path, ln.in, ln.out);
        auto [sentOk, got, done] = co_await (send(ln.client, data) && receive(ln.server, cutOff) && relayed(l, r));
        (void)sentOk;  // fails where the server went away
        (void)done;
        (void)ln.client->Close();
        out->got = std::move(got);
        out->done.Set();
      }(ln, path, sent.back(), cutOff, out));
    }
    for (int i = 0; i < kLines; ++i) {
      outcomes[i]->done.WaitBlocking();
      if (i % 2 == 1) continue;
      const auto& got = outcomes[i]->got;
      ASSERT_TRUE(got) << name(path) << " line " << i << ": " << got.error().Message();
      EXPECT_TRUE(*got == sent[i]) << name(path) << " line " << i << ": got " << got->size() << " bytes";
    }
  }
}

// Bytes a listener peeked before handing the connection over go out first, in order.
TEST(Relay, SendsPeekedBytesAheadOfTheRest) {
  const Line ln = line();
  auto got = task::RunSync([&]() -> Task<Result<std::string>> {
    auto [client, in, out, server] = ln;
    co_await writeAll(client, "GET / HTTP/1.1\r\n");
    auto bc = NewBufferedConn(in);
    auto head = co_await bc->Peek(3);
    EXPECT_FALSE(head.err);
    EXPECT_TRUE(FindSpliceEnd(bc) && FindSpliceEnd(bc)->buffered.size() == 1);
    auto rest = [](ConnPtr c) -> Task<Status> {
      auto st = co_await writeAll(c, "Host: a.test\r\n\r\n");
      (void)c->CloseWrite();
      co_return st;
    };
    auto drain = [](ConnPtr s) -> Task<Result<std::string>> {
      auto got = co_await readAll(s);
      (void)s->Close();  // lets the relay's other direction end
      co_return got;
    };
    auto [sent, received, done] = co_await (rest(client) && drain(server) && relayed(bc, out));
    (void)done;
    (void)sent;
    co_return received;
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
}

// Closing one connection from outside ends the relay on both paths, and the far side sees it.
TEST(Relay, EndsWhenEitherSideIsClosedFromOutside) {
  for (Path path : kPaths) {
    const Line ln = line();
    auto farEnd = task::RunSync([&]() -> Task<Result<std::string>> {
      auto [client, in, out, server] = ln;
      auto [l, r] = relayEnds(path, in, out);
      auto closer = [](ConnPtr victim) -> Task<int> {
        (void)co_await task::Sleep(task::Context::Background(), std::chrono::milliseconds(50));
        (void)victim->Close();
        co_return 0;
      };
      auto [closed, seen, done] = co_await (closer(in) && readAll(server) && relayed(l, r));
      (void)closed;
      (void)done;
      (void)client->Close();
      (void)server->Close();
      co_return seen;
    }());
    // The far side reads its end of stream (or a reset), never hangs.
    if (farEnd) {
      EXPECT_EQ(*farEnd, "") << name(path);
    }
  }
}

// What a client finds: the reply (n bytes of it), and whether its end was already there the
// moment the reply had been read.
struct ReadAtEnd {
  Result<std::string> got;
  bool endWithIt = false;
};

Task<ReadAtEnd> readReply(ConnPtr c, size_t n) {
  std::string got(n, '\0');
  auto r = co_await ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (!r) co_return ReadAtEnd{Fail(r.error())};
  char more;
  const bool ended = ::recv(c->Roles().tcp->NativeHandle(), &more, 1, MSG_DONTWAIT) == 0;
  auto rest = co_await readAll(c);
  (void)c->CloseWrite();  // so that the relay can finish
  if (!rest) co_return ReadAtEnd{Fail(rest.error())};
  co_return ReadAtEnd{got + *rest, ended};
}

// A reply whose end comes with its last bytes: the client finds the end already there once it
// has read the reply (so it closes second, and the relay's side keeps the TIME_WAIT). A reset
// right behind the last bytes does not lose them.
TEST(Relay, AReplyAndTheEndRightBehindItLeaveTogether) {
  const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (const bool reset : {false, true}) {
    const Line ln = line();
    auto seen = task::RunSync([&]() -> Task<ReadAtEnd> {
      auto [client, in, out, server] = ln;
      auto [l, r] = relayEnds(Path::Splice, in, out);
      auto reply = [&text, reset](ConnPtr sv) -> Task<int> {
        const int fd = sv->Roles().tcp->NativeHandle();
        if (reset) {
          (void)co_await writeAll(sv, text);
          (void)Abort(sv);
        } else {
          // Held back by MSG_MORE, the reply goes out with the half-close, in one segment.
          (void)::send(fd, text.data(), text.size(), MSG_MORE | MSG_NOSIGNAL);
          (void)::shutdown(fd, SHUT_WR);
        }
        co_return 0;
      };
      auto [sent, end, done] = co_await (reply(server) && readReply(client, text.size()) && relayed(l, r));
      (void)sent;
      (void)done;
      (void)client->Close();
      (void)server->Close();
      co_return end;
    }());
    ASSERT_TRUE(seen.got) << "reset " << reset << ": " << seen.got.error().Message();
    EXPECT_EQ(*seen.got, text) << "reset " << reset;
    if (!reset) {
      EXPECT_TRUE(seen.endWithIt) << "the end came after the reply";
    }
  }
}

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

// A direction whose reads fill the large buffer goes on into the bulk one, and back to its
// own pace after a short read; every byte arrives once and in order, with an error at any point.
TEST(Relay, BulkReadsChangeTheBufferNeverTheBytes) {
  constexpr size_t kLarge = 65536, kBulk = 524288;
  struct Case {
    std::vector<size_t> steps;
    bool fails;  // the source fails after its steps
  };
  const Case cases[] = {
      {{100, kLarge, kLarge, kBulk, 70000, kLarge, 10, 3000, kLarge, kBulk, 5}, false},
      {{kLarge, kBulk, kBulk, kLarge + 1}, true},
      {{kLarge, 1, kLarge, kLarge, 500000}, false},
      // Whole records never fill the large buffer: nearly full is bulk too, and the bulk lasts
      // down to a quarter of it.
      {{65400, 65400, 20000, 65400, 16383, 100, 65216}, false},
  };
  int seed = 0;
  for (const auto& c : cases) {
    std::vector<ScriptConn::Step> script;
    std::string want;
    for (size_t n : c.steps) {
      script.push_back(pattern(n, ++seed));
      want += std::get<std::string>(script.back());
    }
    if (c.fails) script.push_back(Error("connection reset by peer"));
    auto src = std::make_shared<ScriptConn>(script);
    auto dst = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{});
    task::RunSync(Relay(std::make_shared<Opaque>(src), std::make_shared<Opaque>(dst)));
    EXPECT_TRUE(dst->Written() == want) << "case " << seed << ": got " << dst->Written().size() << " of "
                                        << want.size();
    EXPECT_EQ(dst->WriteClosed(), !c.fails) << "case " << seed;
    // The buffer offered for each read: bulk right after a full large read, large again after a
    // short one.
    const auto sizes = src->ReadSizes();
    std::deque<size_t> left(c.steps.begin(), c.steps.end());
    size_t bulkReads = 0;
    for (size_t i = 0; i + 1 < sizes.size() && !left.empty(); ++i) {
      const size_t got = std::min(sizes[i], left.front());
      if ((left.front() -= got) == 0) left.pop_front();
      bulkReads += sizes[i] == kBulk;
      if (sizes[i] == kLarge && got >= kLarge * 3 / 4) {
        EXPECT_EQ(sizes[i + 1], kBulk) << "case " << seed << " read " << i;
      }
      if (sizes[i] == kBulk) {
        EXPECT_EQ(sizes[i + 1] == kBulk, got >= kLarge / 4) << "case " << seed << " read " << i;
      }
    }
    EXPECT_GT(bulkReads, 0u) << "case " << seed;
  }
}

// With the pool pinned, a direction in bulk lets its thread run on every CPU (the scheduler may
// then move it off a CPU it shares with the ends) and the thread is bound again soon after its
// reads turn short or it ends; a short exchange never releases it. Every way of relaying.
TEST(Relay, BulkReleasesAPinnedThreadFromItsCpuWhileItLasts) {
  if (!testing_support::PinIoThreads()) GTEST_SKIP() << "this process may not use every CPU, so nothing is pinned";
  auto& rt = task::Runtime::Get();
  const size_t k = rt.Threads() - 1;
  const std::vector<size_t> bound{k};
  std::vector<size_t> every(rt.Threads());
  std::iota(every.begin(), every.end(), size_t{0});
  // The CPUs the relay's thread may use: at the first exchange, in bulk, after a short message
  // that followed it, and once the relay has ended.
  struct Seen {
    std::vector<size_t> exchange, bulk, trickle, ended;
    bool intact = false;
  };
  // Polls the calling thread's CPUs until they are want (or some seconds have passed).
  auto cpusReach = [](std::vector<size_t> want) -> Task<std::vector<size_t>> {
    auto now = testing_support::ThisThreadCpus();
    for (int i = 0; i < 3000 && now != want; ++i) {
      (void)co_await task::Sleep(task::Context::Background(), std::chrono::milliseconds(10));
      now = testing_support::ThisThreadCpus();
    }
    co_return now;
  };
  for (Path path : kPaths) {
    SCOPED_TRACE(name(path));
    // Far more than the sockets on the way hold while the server reads nothing: the relay
    // waits in bulk until it does.
    const std::string big = pattern(32 << 20, 9);
    const Line ln = line();
    auto seen = task::RunSync(
        [&]() -> Task<Seen> {
          auto [client, in, out, server] = ln;
          auto [l, r] = relayEnds(path, in, out);
          Seen s;
          auto drive = [&]() -> Task<int> {
            std::vector<uint8_t> b(5);
            auto hello = co_await writeAll(client, "hello");
            auto answer = co_await server->Read(b);
            if (!hello || !answer) co_return 0;
            s.exchange = testing_support::ThisThreadCpus();
            auto watchThenRead = [&]() -> Task<Result<std::string>> {
              s.bulk = co_await cpusReach(every);
              std::string got;
              std::vector<uint8_t> buf(65536);
              while (got.size() < big.size()) {
                auto n = co_await server->Read(buf);
                if (!n) co_return Fail(n.error());
                got.append(buf.begin(), buf.begin() + *n);
              }
              co_return got;
            };
            auto [sent, got] = co_await (writeAll(client, big) && watchThenRead());
            s.intact = sent && got && *got == big;
            auto x = co_await writeAll(client, "x");
            auto xAnswer = co_await server->Read(b);
            if (!x || !xAnswer) co_return 0;
            s.trickle = co_await cpusReach(bound);
            (void)client->CloseWrite();
            (void)server->CloseWrite();
            co_return 0;
          };
          auto both = co_await (drive() && relayed(l, r));
          (void)both;
          s.ended = co_await cpusReach(bound);
          (void)client->Close();
          (void)server->Close();
          co_return s;
        }(),
        rt.ThreadExecutor(k));
    EXPECT_EQ(seen.exchange, bound) << "a short exchange released the thread";
    EXPECT_EQ(seen.bulk, every) << "the thread stayed bound through the bulk";
    EXPECT_TRUE(seen.intact) << "the bulk did not arrive intact";
    EXPECT_EQ(seen.trickle, bound) << "the thread was not bound again when the bulk ended";
    EXPECT_EQ(seen.ended, bound) << "the thread was not bound again when the relay ended";
  }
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

// The limits: a half-closed connection whose other side stays silent, and one silent both ways,
// end within their limit on every path; one that keeps moving bytes lives past the limit.
TEST(Relay, HalfClosedAndIdleConnectionsEndWithinTheirLimits) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    RelayLimits limits;
    bool clientHalfCloses;
  } cases[] = {
      {"half-closed, then silent", {.halfCloseLinger = 200ms}, true},
      {"silent both ways", {.idle = 200ms}, false},
  };
  for (Path path : kPaths) {
    for (const auto& c : cases) {
      const Line ln = line();
      const auto start = std::chrono::steady_clock::now();
      auto seen = task::RunSync([&]() -> Task<Result<std::string>> {
        auto [client, in, out, server] = ln;
        auto [l, r] = relayEnds(path, in, out);
        if (c.clientHalfCloses) (void)client->CloseWrite();
        auto [got, done] = co_await (readAll(server) && relayedWith(l, r, c.limits));
        (void)done;
        (void)client->Close();
        (void)server->Close();
        co_return got;
      }());
      EXPECT_TRUE(seen) << name(path) << ", " << c.what;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << name(path) << ", " << c.what;
    }
    // Bytes that keep moving keep a half-closed connection open past its linger.
    const Line ln = line();
    auto got = task::RunSync([&]() -> Task<Result<std::string>> {
      auto [client, in, out, server] = ln;
      auto [l, r] = relayEnds(path, in, out);
      (void)client->CloseWrite();
      auto trickle = [](ConnPtr s) -> Task<Status> {
        for (int i = 0; i < 6; ++i) {
          (void)co_await task::Sleep(task::Context::Background(), 100ms);
          if (auto w = co_await writeAll(s, "x"); !w) co_return w;
        }
        (void)s->CloseWrite();
        co_return Status{};
      };
      auto [w, reply, done] =
          co_await (trickle(server) && readAll(client) && relayedWith(l, r, {.halfCloseLinger = 400ms}));
      (void)done;
      (void)client->Close();
      (void)server->Close();
      if (!w) co_return Fail(w.error());
      co_return reply;
    }());
    ASSERT_TRUE(got) << name(path) << ": " << got.error().Message();
    EXPECT_EQ(*got, "xxxxxx") << name(path);
  }
}

// One direction of n bytes, as an HTTP body moves: exactly n reach dst, bytes a peek left
// waiting go first, and nothing past the n is taken from src; without n, all of src's stream.
// A source that ends short of n fails with ErrUnexpectedEOF.
TEST(Copy, MovesExactlyWhatItIsAskedWhicheverPath) {
  const std::string data = pattern(3 << 20, 3);
  struct Case {
    const char* what;
    std::optional<uint64_t> n;
    size_t sent;  // what the source sends before its end of stream
    bool fails;
  };
  const Case cases[] = {
      {"fewer than the peek left waiting", 100, data.size(), false},
      {"a few bytes past the waiting ones", 5000, data.size(), false},
      {"past the waiting bytes", 2 << 20, data.size(), false},
      {"to the end of the stream", std::nullopt, data.size(), false},
      {"a source that ends short", 2 << 20, 1 << 20, true},
  };
  for (Path path : {Path::Splice, Path::Buffered}) {
    for (const Case& c : cases) {
      const Line ln = line();
      // The source as the HTTP inbound holds it: behind a BufferedConn, which the peek fills.
      auto peeked = NewBufferedConn(ln.in);
      ConnPtr in = peeked, out = ln.out;
      if (path == Path::Buffered) {
        in = std::make_shared<Opaque>(peeked);
        out = std::make_shared<Opaque>(ln.out);
      }
      auto got = task::RunSync([&]() -> Task<std::tuple<Status, std::string, std::string>> {
        auto send = [](ConnPtr client, std::string d) -> Task<Status> {
          auto st = co_await writeAll(client, std::move(d));
          (void)client->CloseWrite();
          co_return st;
        };
        auto copy = [](BufferedConnPtr peeked, ConnPtr in, ConnPtr out, std::optional<uint64_t> n) -> Task<Status> {
          (void)co_await peeked->Peek(1000);
          auto st = co_await Copy(in, out, n);
          (void)out->CloseWrite();
          co_return st;
        };
        auto sending = send(ln.client, data.substr(0, c.sent));
        auto copying = copy(peeked, in, out, c.n);
        auto [sent, copied, received] = co_await (std::move(sending) && std::move(copying) && readAll(ln.server));
        (void)sent;
        // What is left of the source after the copy.
        Result<std::string> rest = std::string();
        if (!c.fails) rest = co_await readAll(in);
        (void)ln.client->Close();
        (void)ln.in->Close();
        (void)ln.out->Close();
        (void)ln.server->Close();
        co_return std::tuple{copied, received.value_or("?"), rest.value_or("?")};
      }());
      auto& [st, received, rest] = got;
      const std::string where = std::string(name(path)) + ", " + c.what;
      if (c.fails) {
        EXPECT_EQ(st.error(), errors::ErrUnexpectedEOF) << where;
        EXPECT_TRUE(received == data.substr(0, c.sent)) << where << ": " << received.size() << " bytes";
        continue;
      }
      ASSERT_TRUE(st) << where << ": " << st.error().Message();
      const size_t n = c.n ? static_cast<size_t>(*c.n) : data.size();
      EXPECT_TRUE(received == data.substr(0, n)) << where << ": " << received.size() << " bytes";
      EXPECT_TRUE(rest == data.substr(n)) << where << ": " << rest.size() << " bytes left";
    }
  }
}

}  // namespace
}  // namespace core::common::net
