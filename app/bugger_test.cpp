#include "app/bugger.hpp"

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace tray::app {
namespace {

TEST(Bugger, SupervisorPassesTheExitCodeThrough) {
  EXPECT_EQ(Supervise("/bin/sh", {"-c", "exit 3"}), 3);
  EXPECT_EQ(Supervise("/bin/sh", {"-c", "exit 0"}), 0);
  // Ended by a signal: 128 + the signal, as a shell reports it.
  EXPECT_EQ(Supervise("/bin/sh", {"-c", "kill -KILL $$"}), 128 + 9);
  // The copy knows itself by the marker variable.
  EXPECT_EQ(Supervise("/bin/sh", {"-c", "test \"$VORLA_TIKO_SUPERVISED\" = 1"}), 0);
  // A copy that cannot be run.
  EXPECT_EQ(Supervise("/nonexistent/program", {}), 127);
}

TEST(Bugger, MachineIdIsStableAndKeyed) {
  testing_support::TempDir dir;
  dir.Write("machine-id", "0123456789abcdef0123456789abcdef\n");
  auto a = ProtectedID(dir.Join("machine-id"), "vorla-tiko-bugger");
  auto b = ProtectedID(dir.Join("machine-id"), "vorla-tiko-bugger");
  auto other = ProtectedID(dir.Join("machine-id"), "another-app-key");
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);
  EXPECT_EQ(a->size(), 64u);
  // The raw machine identifier is not what the report carries.
  EXPECT_EQ(a->find("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(ProtectedID(dir.Join("absent"), "k"));
  EXPECT_FALSE(MachineID().empty());
}

TEST(Bugger, CrashTexts) {
  EXPECT_TRUE(LooksLikeCrash("terminate called after throwing an instance of"));
  EXPECT_TRUE(LooksLikeCrash("==1==ERROR: AddressSanitizer: heap-use-after-free"));
  EXPECT_FALSE(LooksLikeCrash("[profile] profile <x> is exists"));
  EXPECT_EQ(AppVersion(), "v0.2.2-");
}

}  // namespace
}  // namespace tray::app
