#include "core/common/net/framereader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/common/task/runtime.hpp"
#include "testing/script_conn.hpp"

namespace core::common::net {
namespace {

using task::RunSync;
using testing_support::ScriptConn;

// One attempt at a frame of a 2-byte length and that many body bytes, into a buffer of `room`
// bytes: the body, nothing when it was dropped, or the failure.
Result<std::optional<std::string>> readFrame(Conn& c, FrameReader& fr, size_t room) {
  return RunSync([](Conn& c, FrameReader& fr, size_t room) -> task::Task<Result<std::optional<std::string>>> {
    if (auto st = co_await fr.ReadHead(c, 2); !st) co_return Fail(st.error());
    const size_t len = size_t{fr.Head()[0]} << 8 | fr.Head()[1];
    std::vector<uint8_t> buf(room, '?');
    auto whole = co_await fr.ReadBody(c, len, buf);
    if (!whole) co_return Fail(whole.error());
    if (!*whole) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len)));
  }(c, fr, room));
}

std::string frame(std::string_view body) {
  std::string f{static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  return f + std::string(body);
}

// Attempts cut by a time-out go on where they stopped, in the head and in the body; a body
// begun into a larger buffer than the next attempt brings is dropped whole after all.
TEST(FrameReader, ACutAttemptGoesOnWhereItStopped) {
  struct Attempt {
    size_t room;
    std::optional<std::string> want;  // nothing: dropped
    bool timesOut = false;
  };
  struct Case {
    std::string name;
    std::vector<ScriptConn::Step> script;
    std::vector<Attempt> attempts;
  } cases[] = {
      {"cut in the head",
       {std::string(1, '\0'), errors::ErrTimeout, "\x05hello" + frame("ok")},
       {{64, std::nullopt, true}, {64, "hello"}, {64, "ok"}}},
      {"cut in the body",
       {frame("hello").substr(0, 4), errors::ErrTimeout, "llo" + frame("ok")},
       {{64, std::nullopt, true}, {64, "hello"}, {64, "ok"}}},
      {"cut twice in the body",
       {frame("hello").substr(0, 3), errors::ErrTimeout, "e", errors::ErrTimeout, "llo"},
       {{64, std::nullopt, true}, {64, std::nullopt, true}, {8, "hello"}}},
      {"the next buffer is too small",
       {frame("hello").substr(0, 4), errors::ErrTimeout, "llo" + frame("ok")},
       {{64, std::nullopt, true}, {3, std::nullopt}, {3, "ok"}}},
      {"cut while dropping",
       {frame("too long").substr(0, 5), errors::ErrTimeout, " long" + frame("ok")},
       {{4, std::nullopt, true}, {64, std::nullopt}, {64, "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<ScriptConn>(c.script);
    FrameReader fr;
    for (const auto& a : c.attempts) {
      auto got = readFrame(*conn, fr, a.room);
      if (a.timesOut) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error() == errors::ErrTimeout) << got.error().Message();
        EXPECT_TRUE(fr.InFrame());
        continue;
      }
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, a.want);
    }
    EXPECT_FALSE(fr.InFrame());
  }
}

TEST(FrameReader, TheEndOfTheStreamBetweenAndInsideFrames) {
  struct Case {
    std::vector<ScriptConn::Step> script;
    Error want;
  } cases[] = {
      {{}, errors::ErrEOF},
      {{std::string(1, '\0')}, errors::ErrUnexpectedEOF},
      {{frame("hello").substr(0, 4)}, errors::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptConn>(c.script);
    FrameReader fr;
    auto got = readFrame(*conn, fr, 64);
    ASSERT_FALSE(got) << c.script.size();
    EXPECT_TRUE(got.error() == c.want) << c.script.size() << ": " << got.error().Message();
  }
}

}  // namespace
}  // namespace core::common::net
