#include "core/listener/redir/redir.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/reject.hpp"
#include "core/rules/parser.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/testing.hpp"

namespace core::listener::redir {
namespace {

using namespace std::chrono_literals;

// In a network namespace of its own: an nftables REDIRECT rule turns a connection to
// 10.99.0.1:80 to the redirect port, and the tunnel sees the original destination.
TEST(Redir, TheTunnelSeesTheOriginalDestination) {
  if (!testing_support::InNetns()) return testing_support::RerunInNetns();
  if (!testing_support::RequireProgram("nft", "nftables") || !testing_support::RequireProgram("curl", "curl")) return;
  const uint16_t port = testing_support::FreePort();
  ASSERT_TRUE(testing_support::Sh("ip link set lo up && ip addr add 10.99.0.2/24 dev lo"));
  ASSERT_TRUE(testing_support::Sh(
      "nft add table ip nat && nft 'add chain ip nat output { type nat hook output priority -100; }' && "
      "nft add rule ip nat output ip daddr 10.99.0.1 tcp dport 80 redirect to :" +
      std::to_string(port)));
  tunnel::Start();
  tunnel::UpdateProxies({{"REJECT", adapter::NewProxy(adapter::outbound::NewReject())}}, {});
  tunnel::UpdateRules({*rules::ParseRule("MATCH", "", "REJECT", {}, nullptr)}, nullptr, {});
  auto l = Listener::New("127.0.0.1:" + std::to_string(port), tunnel::TCPIn(), {});
  ASSERT_TRUE(l) << l.error().Message();
  testing_support::LogCapture log;
  (void)std::system("curl -s -m 5 -o /dev/null http://10.99.0.1/ >/dev/null 2>&1");
  bool seen = false;
  for (int i = 0; i < 100 && !seen; i++) {
    for (const auto& ev : log.Take()) {
      seen = seen || (ev.Payload.find(" --> 10.99.0.1:80 match Match using REJECT") != std::string::npos &&
                      ev.Payload.starts_with("[TCP] "));
    }
    if (!seen) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seen);
  (void)(*l)->Close();
  tunnel::UpdateRules({}, nullptr, {});
  tunnel::UpdateProxies({}, {});
}

}  // namespace
}  // namespace core::listener::redir
