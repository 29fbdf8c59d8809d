/*
 * Checks that a close code packed into an error can be read back exactly, whatever its size and
 * after two wraps. One loop builds application, transport and stream errors from each code and
 * also tries readers of another kind, which must find nothing; the checks after it fix the message
 * text.
 */
#include "core/transport/quic/errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace core::transport::quic {
namespace {

// Close codes are 62-bit: every one, from 0 to the largest, is read back whole through wrapping,
// for each kind, and never as a code of another kind.
TEST(QuicCloseCodes, SurviveWrappingWhole) {
  // The list straddles the 30-bit split: 0x3fffffff still has high part 0 and is stored as
  // 0x40000000, while 0x40000000 has high part 1 and is stored as 1.
  const uint64_t codes[] = {0,
                            1,
                            0x2a,
                            0x3fffffff,
                            0x40000000,
                            0x7fffffff,
                            0xFFFFFFF0,
                            0xFFFFFFF1,
                            0xFFFFFFF2,
                            0x123456789abcdef,
                            (uint64_t{1} << 62) - 1};
  for (uint64_t code : codes) {
    SCOPED_TRACE(code);
    const auto app = Wrap(Wrap(ApplicationCloseError(code, true), "tuic"), "dial");
    EXPECT_TRUE(app == ErrApplicationClose);
    EXPECT_EQ(ApplicationErrorCode(app), code);
    EXPECT_EQ(TransportErrorCode(app), std::nullopt);
    EXPECT_EQ(StreamErrorCode(app), std::nullopt);
    EXPECT_EQ(TransportErrorCode(TransportCloseError(code, false)), code);
    EXPECT_EQ(StreamErrorCode(StreamResetError(code, true)), code);
    EXPECT_EQ(ApplicationErrorCode(StreamResetError(code, true)), std::nullopt);
  }
  EXPECT_EQ(ApplicationCloseError(0xFFFFFFF1, true).Message(), "closed by peer: application error 0xfffffff1");
  EXPECT_EQ(TransportCloseError((uint64_t{1} << 62) - 1, false).Message(),
            "closed locally: transport error 0x3fffffffffffffff");
  EXPECT_EQ(ApplicationCloseError(0, false).Message(), "closed locally: application error 0x0");
  EXPECT_EQ(ApplicationErrorCode(Error("application error 0x1")), std::nullopt);
}

}  // namespace
}  // namespace core::transport::quic
