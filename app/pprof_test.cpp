/*
 * Calls ProfilingPage directly, without a socket: the pages of the index must be found and other
 * paths refused, even one that starts like a page, because paths are compared whole.
 */
#include "app/pprof.hpp"

#include <gtest/gtest.h>

namespace tray::app {
namespace {

TEST(Profiling, Pages) {
  std::string body;
  ASSERT_TRUE(ProfilingPage("/debug/pprof/", body));
  EXPECT_NE(body.find("cmdline"), std::string::npos);
  ASSERT_TRUE(ProfilingPage("/debug/pprof/cmdline", body));
  // The page describes the calling process, so it must hold the name of this test program.
  EXPECT_NE(body.find("tray8_test"), std::string::npos);
  for (auto page : {"/debug/pprof/profile", "/debug/pprof/symbol", "/debug/pprof/trace"}) {
    EXPECT_TRUE(ProfilingPage(page, body)) << page;
    EXPECT_FALSE(body.empty()) << page;
  }
  EXPECT_FALSE(ProfilingPage("/debug/pprof/../etc", body));
  EXPECT_FALSE(ProfilingPage("/", body));
}

}  // namespace
}  // namespace tray::app
