// The head reader over a pipe: heads cut into pieces at every point, what stays behind a head,
// the bounds, and how a failure tells a started head from none.
#include "core/component/http/head.hpp"

#include <gtest/gtest.h>

#include "core/common/net/pipe.hpp"

namespace core::component::http {
namespace {

namespace net = common::net;
namespace task = common::task;

struct Read {
  Result<std::string> head;
  std::string rest;  // what the next read gives
};

// Writes the pieces one write each, closes, and reads one head (or line) and what follows it.
Read readAfter(std::vector<std::string> pieces, bool line = false, size_t limit = 1024) {
  return task::RunSync([](std::vector<std::string> pieces, bool line, size_t limit) -> task::Task<Read> {
    auto [near, far] = net::Pipe();
    auto writer = [](net::ConnPtr far, std::vector<std::string> pieces) -> task::Task<void> {
      for (const auto& p : pieces) {
        (void)co_await far->Write(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
      }
      (void)far->CloseWrite();
    };
    auto ex = co_await boost::asio::this_coro::executor;
    task::Spawn(ex, writer(far, std::move(pieces)), "writer");
    auto bc = net::NewBufferedConn(near);
    Read out{Fail(Error("unread")), {}};
    if (line) {
      out.head = co_await ReadLine(*bc, limit);
    } else {
      out.head = co_await ReadHead(*bc, limit);
    }
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await bc->Read(b);
      if (!n) break;
      out.rest.append(b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
    }
    (void)far->Close();
    co_return out;
  }(std::move(pieces), line, limit));
}

TEST(HeadReader, HeadsInAnyPiecesLeaveWhatFollows) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n", body = "BODY\r\n\r\nmore";
  const std::string all = head + body;
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    auto r = readAfter({all.substr(0, cut), all.substr(cut)});
    ASSERT_TRUE(r.head) << cut;
    EXPECT_EQ(*r.head, head) << cut;
    EXPECT_EQ(r.rest, body) << cut;
  }
  // One byte a write, as a slow client sends it.
  std::vector<std::string> bytes;
  for (char c : all) bytes.emplace_back(1, c);
  auto r = readAfter(bytes);
  ASSERT_TRUE(r.head);
  EXPECT_EQ(*r.head, head);
  EXPECT_EQ(r.rest, body);
}

TEST(HeadReader, EmptyLinesBeforeAHeadAndBareLineFeeds) {
  struct Case {
    std::vector<std::string> pieces;
    std::string head;
  };
  const std::vector<Case> cases{
      {{"\r\n\r\nGET / HTTP/1.1\r\n\r\n"}, "GET / HTTP/1.1\r\n\r\n"},
      {{"\r", "\nGET / HTTP/1.1\r\n\r\n"}, "GET / HTTP/1.1\r\n\r\n"},
      {{"\nGET / HTTP/1.1\n\n"}, "GET / HTTP/1.1\n\n"},
      {{"GET / HTTP/1.1\r\nA: b\n\r\n"}, "GET / HTTP/1.1\r\nA: b\n\r\n"},
  };
  for (const auto& c : cases) {
    auto r = readAfter(c.pieces);
    ASSERT_TRUE(r.head) << c.head;
    EXPECT_EQ(*r.head, c.head);
  }
}

TEST(HeadReader, BoundsAndFailures) {
  // Over the bound: a head that never ends in time, in one piece and in many.
  auto big = readAfter({"GET / HTTP/1.1\r\nA: " + std::string(5000, 'a') + "\r\n\r\n"}, false, 1024);
  ASSERT_FALSE(big.head);
  EXPECT_TRUE(big.head.error() == ErrHeadTooLarge);
  EXPECT_TRUE(HeadStarted(big.head.error()));
  auto exact = readAfter({"GET / HTTP/1.1\r\n\r\n"}, false, 18);
  EXPECT_TRUE(exact.head);
  EXPECT_FALSE(readAfter({"GET / HTTP/1.1\r\n\r\n"}, false, 17).head);
  // The stream ends part-way: a started head; before any byte: none.
  auto cut = readAfter({"GET / HTT"});
  ASSERT_FALSE(cut.head);
  EXPECT_TRUE(cut.head.error() == common::errors::ErrEOF);
  EXPECT_TRUE(HeadStarted(cut.head.error()));
  auto none = readAfter({});
  ASSERT_FALSE(none.head);
  EXPECT_FALSE(HeadStarted(none.head.error()));
}

TEST(HeadReader, Lines) {
  auto r = readAfter({"1f;x=", "y\r\nrest"}, true);
  ASSERT_TRUE(r.head);
  EXPECT_EQ(*r.head, "1f;x=y\r\n");
  EXPECT_EQ(r.rest, "rest");
  auto tooLong = readAfter({std::string(5000, 'f') + "\r\n"}, true, 4096);
  ASSERT_FALSE(tooLong.head);
  EXPECT_TRUE(tooLong.head.error() == ErrHeadTooLarge);
}

TEST(HeadWriter, StartLineFieldsInOrderAndTheEmptyLine) {
  EXPECT_EQ(WriteHead("HTTP/1.1 100 Continue", {}), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(WriteHead("PUT /x HTTP/1.1", {{"X-b", "1"}, {"X-a", "2"}, {"X-b", "3"}}),
            "PUT /x HTTP/1.1\r\nX-b: 1\r\nX-a: 2\r\nX-b: 3\r\n\r\n");
}

}  // namespace
}  // namespace core::component::http
