/*
 * Checks that an error's text and its identity travel separately: chains are built with Wrap,
 * Join, Errorf and FromErrorCode, then read back through Message, == and Code. Equality walks the
 * causes of either operand looking for the other's identity, so added context must not hide a
 * sentinel, and equal text must not create a match. The conversion tests also hold SentinelOf and
 * FromErrorCode to the same answers.
 */
#include "core/common/errors/errors.hpp"

#include <gtest/gtest.h>

#include "core/common/format/format.hpp"

namespace core::common::errors {
namespace {

const Error ErrSentinel = Error::Sentinel("couldn't find ip");

TEST(Errors, WrappedSentinelStillCompares) {
  // The inner call yields "lookup a.test: couldn't find ip" and the outer one puts "dial: " before
  // it. Both levels have identities of their own, so the match is found only at the third level.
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
  // The second ErrTimeout adds no text, because Join skips a message already seen, though its node
  // is still linked as a cause.
  Error e = Join({ErrTimeout, Error("connection refused"), ErrTimeout});
  EXPECT_EQ(e.Message(), "i/o timeout | connection refused");
  EXPECT_TRUE(e == ErrTimeout);
  EXPECT_TRUE(IsTimeout(e));
}

TEST(Errors, FromErrorCodeMapsTheRuntimeSentinels) {
  EXPECT_TRUE(FromErrorCode(boost::asio::error::eof) == ErrEOF);
  EXPECT_TRUE(FromErrorCode(boost::asio::error::operation_aborted) == ErrCanceled);
  EXPECT_EQ(FromErrorCode(boost::asio::error::connection_refused).Message(), "connection refused");
  // SentinelOf names the same sentinel, and none for a code that is not one.
  for (const boost::system::error_code ec : {boost::system::error_code(boost::asio::error::eof),
                                             boost::system::error_code(boost::asio::error::operation_aborted),
                                             boost::system::error_code(boost::asio::error::timed_out),
                                             boost::system::error_code(boost::asio::error::bad_descriptor)}) {
    auto s = SentinelOf(ec);
    // Stops the test here, since dereferencing an empty optional below would be undefined.
    ASSERT_TRUE(s.has_value()) << ec.message();
    EXPECT_TRUE(*s == FromErrorCode(ec)) << ec.message();
  }
  // A reset connection gets its identity inside FromErrorCode, on a new node that also carries the
  // code, so SentinelOf has nothing to return.
  EXPECT_FALSE(SentinelOf(boost::asio::error::connection_reset).has_value());
  EXPECT_FALSE(SentinelOf({}).has_value());
}

// Transport failures keep an identity and their system code through wrapping, so callers
// branch on them without reading the text.
TEST(Errors, FromErrorCodeKeepsTransportIdentitiesAndCodes) {
  namespace ae = boost::asio::error;
  const struct {
    boost::system::error_code code;
    const Error& identity;
    const char* text;
  } cases[] = {
      {ae::connection_refused, ErrConnRefused, "connection refused"},
      {ae::connection_reset, ErrConnReset, "connection reset by peer"},
      {ae::broken_pipe, ErrBrokenPipe, "broken pipe"},
      {ae::host_unreachable, ErrHostUnreach, "no route to host"},
      {ae::network_unreachable, ErrNetUnreach, "network is unreachable"},
  };
  for (const auto& c : cases) {
    Error e = format::Errorf("dial tcp 127.0.0.1:1: %w", FromErrorCode(c.code));
    EXPECT_EQ(e.Message(), std::string("dial tcp 127.0.0.1:1: ") + c.text);
    EXPECT_TRUE(e == c.identity) << c.text;
    EXPECT_EQ(e.Code(), c.code) << c.text;
    for (const auto& other : cases) {
      // Rows are told apart by the address of the sentinel they refer to, because == on the errors
      // is what is under test.
      if (&other.identity != &c.identity) {
        EXPECT_FALSE(e == other.identity) << c.text << " vs " << other.text;
      }
    }
  }
  // This code is in the generic category, unlike Asio's system ones; comparing against conditions
  // matches both.
  EXPECT_TRUE(FromErrorCode(std::make_error_code(std::errc::connection_refused)) == ErrConnRefused);
  // Same text made by hand: not the system's failure.
  EXPECT_FALSE(Error("connection refused") == ErrConnRefused);
  EXPECT_FALSE(Error("connection refused").Code());
  // Other codes keep their message and code, without a transport identity.
  Error other = FromErrorCode(ae::address_in_use);
  EXPECT_EQ(other.Code(), ae::address_in_use);
  EXPECT_FALSE(other == ErrConnRefused);
}

}  // namespace
}  // namespace core::common::errors
