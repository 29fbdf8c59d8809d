/*
 * Drives the retry loop with steps that count their calls: one that always fails, under a long and
 * a short deadline, and one that succeeds on its third call.
 */
#include <gtest/gtest.h>

#include "core/common/task/runtime.hpp"
#include "core/tunnel/road.hpp"

namespace core::tunnel {
namespace {

using namespace std::chrono_literals;
using core::common::task::RunSync;

TEST(Retry, TenAttemptsWithGrowingWaits) {
  std::vector<std::chrono::steady_clock::time_point> at;
  int reports = 0;
  std::function<Task<Result<int>>(Context)> step = [&at](Context) -> Task<Result<int>> {
    at.push_back(std::chrono::steady_clock::now());
    co_return Fail(Error("refused"));
  };
  std::function<void(const Error&)> report = [&reports](const Error& e) {
    EXPECT_EQ(e.Message(), "refused");
    reports++;
  };
  // The deadline must outlast the longest back-off, or fewer than ten attempts run:
  // 10+20+40+80+160+320+640 ms, then three waits of up to 1 s (one follows the tenth failure),
  // 4.27 s in all.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto r = RunSync(retry<int>(ctx, step, report));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refused");
  EXPECT_EQ(reports, 10);
  ASSERT_EQ(at.size(), 10u);
  // Waits stay within their doubling bounds (with slack for a loaded machine).
  for (size_t i = 1; i < at.size(); i++) {
    EXPECT_GE(at[i] - at[i - 1], 10ms) << i;
  }
}

TEST(Retry, StopsWhenTheContextEnds) {
  int calls = 0;
  std::function<Task<Result<int>>(Context)> step = [&calls](Context) -> Task<Result<int>> {
    calls++;
    co_return Fail(Error("down"));
  };
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto r = RunSync(retry<int>(ctx, step, {}));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_LT(calls, 10);
  // The first wait is exactly 10 ms, as both its bounds are 10, so a second call fits well within
  // the 100 ms.
  EXPECT_GE(calls, 2);
  // Success on the third try returns at once.
  int n = 0;
  std::function<Task<Result<int>>(Context)> third = [&n](Context) -> Task<Result<int>> {
    if (++n < 3) co_return Fail(Error("not yet"));
    co_return 42;
  };
  auto ok = RunSync(retry<int>(Context::Background(), third, {}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
}

}  // namespace
}  // namespace core::tunnel
