/*
 * Checks that encoding and decoding undo each other in the four forms, that a decoder refuses text
 * of another form, and that a fault is reported at its position.
 */
#include "core/common/base64/base64.hpp"

#include <gtest/gtest.h>

namespace core::common::base64 {
namespace {

TEST(Base64, RoundTripsInEveryForm) {
  // The explicit length is needed because the third byte is zero, which would otherwise end the
  // string there.
  const std::string data = std::string("\xfb\xff\x00hello", 8);
  for (Encoding enc : {StdEncoding, RawStdEncoding, URLEncoding, RawURLEncoding}) {
    // Lengths 0 to 8 cover empty input and each remainder of a division by three, so full and
    // short last groups both occur.
    for (size_t n = 0; n <= data.size(); ++n) {
      auto back = Decode(Encode(data.substr(0, n), enc), enc);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, data.substr(0, n));
    }
  }
  // These bytes yield the indexes 62 and 63, the two places where the alphabets differ.
  EXPECT_EQ(Encode("\xfb\xff", StdEncoding), "+/8=");
  EXPECT_EQ(Encode("\xfb\xff", RawURLEncoding), "-_8");
}

TEST(Base64, KeepsToItsFormAndSkipsLineBreaks) {
  struct Case {
    std::string text;
    Encoding enc;
    bool ok;
    std::string want;
  } cases[] = {
      {"YWI=", StdEncoding, true, "ab"},    {"YWI", StdEncoding, false, ""},  // padding is required
      {"YWI=", RawStdEncoding, false, ""},                                    // and refused without padding
      {"YWI", RawStdEncoding, true, "ab"},  {"YW\r\nI=\n", StdEncoding, true, "ab"},
      {"-_8", RawStdEncoding, false, ""},  // URL alphabet in a standard decoder
      {"+/8", RawURLEncoding, false, ""},   {"Y", RawStdEncoding, false, ""},
      {"YWI=YWI=", StdEncoding, false, ""},  // nothing may follow the padding
      {"", StdEncoding, true, ""},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.text, c.enc);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(Base64, FaultsNameTheirPosition) {
  // "YWJj" fills bytes 0 to 3 as a complete group, so the "!" is at 4, counted from zero.
  EXPECT_EQ(Decode("YWJj!ZGVm", StdEncoding).error().Message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace core::common::base64
