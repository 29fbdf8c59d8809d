#include "core/common/errors/errors.hpp"

#include <gtest/gtest.h>

#include "core/common/format/format.hpp"

namespace core::common::errors {
namespace {

const Error ErrSentinel = Error::Sentinel("couldn't find ip");

TEST(Errors, WrappedSentinelStillCompares) {
  Error e = Wrap(Wrap(ErrSentinel, "lookup a.test"), "dial");
  EXPECT_EQ(e.Message(), "dial: lookup a.test: couldn't find ip");
  EXPECT_TRUE(e == ErrSentinel);
  EXPECT_FALSE(e == ErrEOF);
  EXPECT_FALSE(Error("couldn't find ip") == ErrSentinel) << "same text, other identity";
}

TEST(Errors, ErrorfKeepsEveryWrappedOperand) {
  Error e = format::Errorf("ss %s initialize error: %w", "1.2.3.4:8388", ErrSentinel);
  EXPECT_EQ(e.Message(), "ss 1.2.3.4:8388 initialize error: couldn't find ip");
  EXPECT_TRUE(e == ErrSentinel);
}

TEST(Errors, JoinKeepsDistinctMessagesAndIdentities) {
  Error e = Join({ErrTimeout, Error("connection refused"), ErrTimeout});
  EXPECT_EQ(e.Message(), "i/o timeout | connection refused");
  EXPECT_TRUE(e == ErrTimeout);
  EXPECT_TRUE(IsTimeout(e));
}

TEST(Errors, FromErrorCodeMapsTheRuntimeSentinels) {
  EXPECT_TRUE(FromErrorCode(boost::asio::error::eof) == ErrEOF);
  EXPECT_TRUE(FromErrorCode(boost::asio::error::operation_aborted) == ErrCanceled);
  EXPECT_EQ(FromErrorCode(boost::asio::error::connection_refused).Message(), "connection refused");
}

}  // namespace
}  // namespace core::common::errors
