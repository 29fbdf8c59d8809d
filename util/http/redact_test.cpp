/*
 * Checks RedactURL with pairs of input and wanted output, and RedactURLs with whole texts, where
 * the words around the links must survive.
 */
#include "util/http/redact.hpp"

#include <gtest/gtest.h>

namespace tray::util::http {
namespace {

TEST(Redact, LinksLoseUserInfoQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@sub.test/path?token=x#y", "https://sub.test/path"},
      {"https://sub.test/a/b", "https://sub.test/a/b"},
      {"http://sub.test?x=1", "http://sub.test"},
      {"http://a@b@sub.test:8443/p", "http://sub.test:8443/p"},
      {"https://sub.test/p@q?x", "https://sub.test/p@q"},  // an "@" in the path is no user-info
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(Redact, EveryLinkInAText) {
  // The second link carries another in its query. The outer one runs to the closing quote, so the
  // inner one disappears with the query and is not redacted separately.
  EXPECT_EQ(RedactURLs("[profile] https://t@a.test/x?k=1 and \"vorla://install-config?url=https://b.test/?q\" done"),
            "[profile] https://a.test/x and \"vorla://install-config\" done");
  EXPECT_EQ(RedactURLs("no links: a://, ://x, 50% off"), "no links: a://, ://x, 50% off");
  EXPECT_EQ(RedactURLs(""), "");
}

}  // namespace
}  // namespace tray::util::http
