#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/common/clock/clock.hpp"
#include "core/component/iface/iface.hpp"
#include "testing/testing.hpp"

namespace core::component::iface {
namespace {

using namespace std::chrono_literals;

TEST(IfaceLinux, LoopbackIsFoundByItsExactName) {
  FlushCache();
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_EQ((*lo)->Name, "lo");
  EXPECT_GT((*lo)->Index, 0);
  EXPECT_TRUE((*lo)->HardwareAddr.empty());
  EXPECT_EQ(ResolveInterface("LO").error(), ErrIfaceNotFound);
  EXPECT_EQ(ResolveInterface("no-such-if0").error().Message(), "interface not found");
}

// Runs this test's body again inside a fresh network namespace of its own, where it may add
// interfaces without touching the machine.
constexpr const char* kInNamespace = "VORLA_IFACE_IN_NETNS";

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

TEST(IfaceLinux, NewInterfaceAppearsAfterFlushOrAfterTheWindow) {
  if (!std::getenv(kInNamespace)) {
    if (!testing_support::RequireProgram("unshare", "util-linux") || !testing_support::RequireProgram("ip", "iproute2"))
      return;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string cmd = kInNamespace;
    cmd.append("=1 unshare -rn ")
        .append(self)
        .append(" --gtest_filter=IfaceLinux.NewInterfaceAppearsAfterFlushOrAfterTheWindow");
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "the namespace run failed: " << cmd;
    return;
  }

  common::clock::FakeClock clock;
  common::clock::ScopedClock use(clock);
  FlushCache();
  ASSERT_EQ(ResolveInterface("vt0").error(), ErrIfaceNotFound);

  // Added after the refresh: invisible inside the window, found at once after FlushCache.
  ASSERT_TRUE(
      sh("ip tuntap add dev vt0 mode tun && ip addr add 169.254.1.2/16 dev vt0 && "
         "ip addr add 10.0.0.5/24 dev vt0 && ip addr add 2001:db8::5/64 dev vt0"));
  clock.Advance(19s);
  EXPECT_EQ(ResolveInterface("vt0").error(), ErrIfaceNotFound);
  FlushCache();
  auto t = ResolveInterface("vt0");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_GT((*t)->Index, 0);
  EXPECT_EQ((*t)->PickIPv4Addr(std::nullopt)->addr->to_string(), "10.0.0.5");
  EXPECT_EQ((*t)->PickIPv4Addr(std::nullopt)->bits, 24);
  EXPECT_EQ((*t)->PickIPv4Addr(boost::asio::ip::make_address("169.254.9.9"))->addr->to_string(), "169.254.1.2");
  EXPECT_EQ((*t)->PickIPv6Addr(std::nullopt)->addr->to_string(), "2001:db8::5");

  // Added later still: found once 20 seconds have passed since the last refresh started.
  ASSERT_TRUE(sh("ip link add vb0 type bridge"));
  clock.Advance(19s);
  EXPECT_EQ(ResolveInterface("vb0").error(), ErrIfaceNotFound);
  clock.Advance(1s);
  auto b = ResolveInterface("vb0");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)->HardwareAddr.size(), 6u);  // a bridge has a MAC address
  EXPECT_EQ((*b)->PickIPv4Addr(std::nullopt).error(), ErrAddrNotFound);
}

}  // namespace
}  // namespace core::component::iface
