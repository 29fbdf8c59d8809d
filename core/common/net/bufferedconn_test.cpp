/*
 * Drives BufferedConn over a scripted stream and compares what each call gives, down to the bytes
 * left waiting. The play coroutine runs a list of steps on one connection and turns the first
 * mismatch into text, so tests compare its result with an empty string. Steps build on each other:
 * waiting bytes, a kept error or the right to unread a byte carry over from one step to the next,
 * so their order matters. The later tests cover double wrapping, direct reads and writes that pass
 * through.
 */
#include "core/common/net/bufferedconn.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/script_conn.hpp"

namespace core::common::net {
namespace {

using testing_support::ScriptConn;

std::string str(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// One operation on a BufferedConn and what it must give.
struct Step {
  enum Op { Peek, Read, Discard, ReadByte, UnreadByte, ReadBuffer } op;
  size_t n = 0;              // Peek/Discard count, Read/ReadBuffer buffer size
  // For Discard this is the skipped count as decimal text, such as "5". A failed step leaves it
  // empty, except Peek, which can give bytes and an error together.
  std::string want;          // bytes seen (Peek, Read, ReadByte, ReadBuffer)
  std::optional<Error> err;  // the error that comes with it
  size_t buffered;           // Buffered() afterwards
};

struct Case {
  std::string name;
  // What the stream yields, in order: a string is data to read, an error is a failed read. The
  // cases expect end of stream once the script has run out.
  std::vector<ScriptConn::Step> script;
  std::vector<Step> steps;
};

// Runs the steps in one task; returns the description of the first mismatch, or "".
Task<std::string> play(BufferedConn& bc, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::string got;
    std::optional<Error> err;
    // Sized by the step, so a Read of 10 with "lo" waiting offers more room than there are bytes
    // and must give just 2.
    std::vector<uint8_t> buf(s.n);
    switch (s.op) {
      case Step::Peek: {
        auto p = co_await bc.Peek(s.n);
        // Copied at once, because the span points into the reader's buffer, which a later step may
        // shift or give back.
        got = str(p.data);
        err = p.err;
        break;
      }
      case Step::Read: {
        auto r = co_await bc.Read(buf);
        if (r)
          got = str(std::span(buf).first(*r));
        else
          err = r.error();
        break;
      }
      case Step::ReadBuffer: {
        pool::Buffer pb = pool::Get(static_cast<int64_t>(s.n));
        // On success pb is cut to the bytes read, so its whole content is compared, unlike the
        // fixed-size vector of the Read step.
        auto r = co_await bc.ReadBuffer(pb);
        if (r)
          got = str(pb.Bytes());
        else
          err = r.error();
        break;
      }
      case Step::Discard: {
        auto r = co_await bc.Discard(s.n);
        if (r)
          got = std::to_string(*r);
        else
          err = r.error();
        break;
      }
      case Step::ReadByte: {
        auto r = co_await bc.ReadByte();
        if (r)
          got = std::string(1, static_cast<char>(*r));
        else
          err = r.error();
        break;
      }
      case Step::UnreadByte: {
        auto r = bc.UnreadByte();
        // An unread gives no bytes; its effect shows in the Buffered count, which grows by one.
        if (!r) err = r.error();
        break;
      }
    }
    const std::string at = "step " + std::to_string(i) + ": ";
    // Both texts are cut to 40 characters, or a mismatch in the 4096-byte cases would flood the
    // message.
    if (got != s.want) co_return at + "got \"" + got.substr(0, 40) + "\", want \"" + s.want.substr(0, 40) + "\"";
    // Presence is compared first, then the value, so a missing error and an unexpected one both
    // count as mismatches.
    if (err.has_value() != s.err.has_value() || (err && !(*err == *s.err))) {
      co_return at + "error " + (err ? err->Message() : "none") + ", want " + (s.err ? s.err->Message() : "none");
    }
    if (bc.Buffered() != s.buffered) {
      co_return at + "buffered " + std::to_string(bc.Buffered()) + ", want " + std::to_string(s.buffered);
    }
    // Once a read or discard has taken every waiting byte, the buffer is back in the pool: an
    // idle connection holds none. (A Peek keeps it, and so does ReadByte, for UnreadByte.)
    const bool mayHold = s.op == Step::Peek || s.op == Step::ReadByte || s.op == Step::UnreadByte;
    if (bc.Buffered() == 0 && !mayHold && bc.Reader().HoldsBuffer()) {
      co_return at + "holds a buffer with nothing waiting in it";
    }
  }
  co_return "";
}

TEST(BufferedConn, PeekReadDiscardTable) {
  // Longer than the 4096-byte buffer: a Peek of 4097 fills it and stops, and after those 4096
  // bytes are discarded 5000 - 4096 = 904 remain for the next read.
  const std::string big(5000, 'x');
  const std::vector<Case> cases = {
      {"peeked bytes come first",
       {"hello"},
       {{Step::Peek, 3, "hel", {}, 5}, {Step::Read, 3, "hel", {}, 2}, {Step::Read, 10, "lo", {}, 0}}},
      {"peek gathers several reads",
       {"he", "l", "lo"},
       {{Step::Peek, 4, "hell", {}, 5}, {Step::Read, 10, "hello", {}, 0}, {Step::Read, 10, "", errors::ErrEOF, 0}}},
      {"peek past the end gives the rest and EOF",
       {"ab"},
       {{Step::Peek, 3, "ab", errors::ErrEOF, 2},
        {Step::Read, 8, "ab", {}, 0},
        {Step::Read, 8, "", errors::ErrEOF, 0}}},
      {"peek above the buffer size gives a full buffer and buffer full",
       {big},
       {{Step::Peek, 4097, std::string(4096, 'x'), ErrBufferFull, 4096},
        {Step::Discard, 4096, "4096", {}, 0},
        {Step::Read, 4096, std::string(904, 'x'), {}, 0}}},
      {"discard skips buffered and unread bytes",
       {"abc", "defgh"},
       {{Step::Peek, 2, "ab", {}, 3}, {Step::Discard, 5, "5", {}, 3}, {Step::Read, 8, "fgh", {}, 0}}},
      {"discard past the end fails", {"abc"}, {{Step::Discard, 4, "", errors::ErrEOF, 0}}},
      {"a time-out while peeking is reported once and loses nothing",
       {"ab", errors::ErrTimeout, "cd"},
       {{Step::Peek, 4, "ab", errors::ErrTimeout, 2}, {Step::Peek, 4, "abcd", {}, 4}, {Step::Read, 8, "abcd", {}, 0}}},
      {"unread puts back the last byte only after a byte read",
       {"xyz"},
       {{Step::ReadByte, 0, "x", {}, 2},
        {Step::UnreadByte, 0, "", {}, 3},
        {Step::UnreadByte, 0, "", ErrInvalidUnreadByte, 3},
        {Step::ReadByte, 0, "x", {}, 2},
        {Step::Peek, 1, "y", {}, 2},
        {Step::UnreadByte, 0, "", ErrInvalidUnreadByte, 2},
        {Step::Read, 1, "y", {}, 1},
        {Step::UnreadByte, 0, "", ErrInvalidUnreadByte, 1}}},
      {"read buffer drains waiting bytes without reading more",
       {"abcdef", "gh"},
       {{Step::Peek, 2, "ab", {}, 6},
        {Step::ReadBuffer, 4, "abcd", {}, 2},
        {Step::ReadBuffer, 8, "ef", {}, 0},
        {Step::ReadBuffer, 8, "gh", {}, 0}}},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, so no waiting bytes or kept error leak from one script
    // into the next.
    BufferedConn bc(std::make_shared<ScriptConn>(c.script));
    EXPECT_EQ(task::RunSync(play(bc, c.steps)), "") << c.name;
  }
}

TEST(BufferedConn, WrappingTwiceKeepsTheSameObjectAndItsBytes) {
  auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{"hello"});
  auto bc = NewBufferedConn(script);
  // The lambda and its captures live until the end of this full expression, so they outlast the
  // coroutine that RunSync drives to completion.
  auto peeked = task::RunSync([&]() -> Task<std::string> { co_return str((co_await bc->Peek(3)).data); }());
  EXPECT_EQ(peeked, "hel");
  EXPECT_TRUE(bc->Peeked());
  auto again = NewBufferedConn(bc);
  EXPECT_EQ(again.get(), bc.get());
  // All five bytes come from the shared buffer. A second reader around the first would still see
  // them, but a new one around the script would find the stream already drained by the peek.
  EXPECT_EQ(task::RunSync(play(*again, {{Step::Read, 16, "hello", {}, 0}})), "");
  bc->ResetPeeked();
  EXPECT_FALSE(bc->Peeked());
  EXPECT_EQ(bc->Upstream(), script);
}

TEST(BufferedConn, ReaderReplaceableOnlyWhileNothingWaits) {
  auto bc = NewBufferedConn(std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{"abcd"}));
  EXPECT_TRUE(bc->ReaderReplaceable());
  EXPECT_EQ(task::RunSync(play(*bc, {{Step::Peek, 2, "ab", {}, 4}})), "");
  EXPECT_FALSE(bc->ReaderReplaceable());
  // Taking 3 of the 4 waiting bytes leaves "d" in the buffer, so bypassing the reader would still
  // lose a byte.
  EXPECT_EQ(task::RunSync(play(*bc, {{Step::Read, 3, "abc", {}, 1}})), "");
  EXPECT_FALSE(bc->ReaderReplaceable());
  EXPECT_EQ(task::RunSync(play(*bc, {{Step::Read, 3, "d", {}, 0}})), "");
  EXPECT_TRUE(bc->ReaderReplaceable());
}

TEST(BufferedConn, LargeReadsOfAnEmptyBufferGoStraightToTheStream) {
  auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{std::string(10000, 'a'), "b"});
  // The 8192-byte read meets an empty buffer and bypasses it, leaving 10000 - 8192 = 1808 bytes in
  // the first chunk. The 10-byte read is below 4096, so it loads those 1808 into the buffer, hands
  // out 10 and leaves 1798.
  BufferedConn bc(script);
  EXPECT_EQ(task::RunSync(play(bc, {{Step::Read, 8192, std::string(8192, 'a'), {}, 0},
                                    {Step::Read, 10, std::string(10, 'a'), {}, 1798}})),
            "");
  // These are the sizes offered to the stream, not the bytes received: the caller's 8192 first,
  // then the reader's full 4096.
  EXPECT_EQ(script->ReadSizes(), (std::vector<size_t>{8192, 4096}));
}

TEST(BufferedConn, WritesAndClosingGoStraightThrough) {
  auto script = std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{});
  auto bc = NewBufferedConn(script);
  const std::string msg = "ping";
  auto w = task::RunSync(bc->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  ASSERT_TRUE(w);
  EXPECT_EQ(script->Written(), "ping");
  pool::Buffer pb = pool::Get(4);
  std::memcpy(pb.data(), "pong", 4);
  // The buffer is moved in, so pb must not be used afterwards; the task owns it until the write is
  // done.
  ASSERT_TRUE(task::RunSync(bc->WriteBuffer(std::move(pb))));
  EXPECT_EQ(script->Written(), "pingpong");
  EXPECT_TRUE(bc->CloseWrite());
  EXPECT_TRUE(script->WriteClosed());
  EXPECT_TRUE(bc->Close());
  EXPECT_TRUE(script->Closed());
}

}  // namespace
}  // namespace core::common::net
