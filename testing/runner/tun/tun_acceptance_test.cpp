// TUN mode as a user meets it: the core started from a profile by the runner inside a network
// namespace of the test's own, whose traffic goes into the TUN device by auto-route, while a
// second namespace behind a veth pair plays the internet (an HTTP server on 203.0.113.5 and a
// SOCKS5 server, microsocks). curl and dig are the applications.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/common/format/format.hpp"
#include "testing/core_runner.hpp"
#include "testing/netns.hpp"
#include "testing/netns_http.hpp"
#include "testing/testing.hpp"

namespace {

using core::common::format::Sprintf;
using testing_support::CommandOutput;
using testing_support::CoreRunner;
using testing_support::InnerNetns;
using testing_support::Sh;
using testing_support::Shell;
using namespace std::chrono_literals;

constexpr const char* kRunner = VORLA_RUNNER_PATH;
constexpr const char* kWeb = "203.0.113.5";

// The world outside: a peer namespace behind the veth pair v0 (10.9.0.1) - v1 (10.9.0.2), where
// 203.0.113.5 answers, and the default route through it.
struct World {
  InnerNetns peer;
  std::unique_ptr<testing_support::NetnsHttpServer> web;
  std::unique_ptr<testing_support::Peer> socks;

  bool Up() {
    if (!peer.Ready()) return false;
    if (!Sh("ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 netns " + peer.Pid()) ||
        !Sh(peer.Run(Sprintf("ip link set lo up && ip addr add 10.9.0.2/24 dev v1 && ip link set v1 up && "
                             "ip addr add %s/32 dev lo && ip route add default via 10.9.0.1",
                             kWeb))) ||
        !Sh("ip addr add 10.9.0.1/24 dev v0 && ip link set v0 up && ip route add default via 10.9.0.2 metric 100")) {
      return false;
    }
    web = std::make_unique<testing_support::NetnsHttpServer>(peer, std::vector<uint16_t>{8080, 8081, 8082}, kWeb);
    if (!web->Ready()) return false;
    if (!testing_support::RequireProgram("microsocks", "microsocks")) return false;
    socks = std::make_unique<testing_support::Peer>(
        std::vector<std::string>{"nsenter", "-t", peer.Pid(), "-n", "microsocks", "-i", kWeb, "-p", "1080"});
    // Reached through the veth pair while no TUN device is there yet.
    for (int i = 0; i < 500; ++i) {
      if (Shell(Sprintf("curl -s -m 2 --noproxy '*' http://%s:8080/", kWeb)) == "hello from 8080\n" &&
          Shell(Sprintf("curl -s -m 2 --noproxy '*' -x socks5://%s:1080 http://%s:8081/", kWeb, kWeb)) ==
              "hello from 8081\n") {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the peer namespace's servers did not answer";
    return false;
  }
};

// One datagram to 203.0.113.5:7 and its echo: the text and the address it came from.
std::pair<std::string, std::string> udpEcho(const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  ::inet_pton(AF_INET, kWeb, &to.sin_addr);
  (void)::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  ::close(fd);
  if (n < 0) return {};
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  return {std::string(buf, static_cast<size_t>(n)), std::string(ip) + ":" + std::to_string(ntohs(from.sin_port))};
}

std::string curl(const std::string& url, const std::string& extra = "") {
  return Shell("curl -s -m 8 --noproxy '*' " + extra + " -w '\\n%{http_code}' '" + url + "' 2>/dev/null");
}

std::string dig(const std::string& server, const std::string& name, const std::string& extra = "") {
  return Shell(Sprintf("dig @%s %s A +short +time=3 +tries=2 %s 2>&1", server, name, extra));
}

// The device's address comes from the fake-IP range: 198.18.0.1/30 with the default range.
std::string tunProfile(const std::string& tunExtra, const std::string& rest) {
  return "log-level: debug\n" + CoreRunner::kNoGeoDownload +
         "tun:\n  enable: true\n  stack: system\n  auto-route: true\n  auto-detect-interface: true\n"
         "  inet6-address: []\n  dns-hijack: ['any:53']\n" +
         tunExtra + rest;
}

// The device and everything auto-route and strict route added are gone.
void expectNothingLeft() {
  EXPECT_EQ(CommandOutput("ip -o link show Zeph 2>/dev/null"), "");
  const std::string rules = CommandOutput("ip rule");
  EXPECT_EQ(rules.find("2022"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("suppress_prefixlength"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("fwmark"), std::string::npos) << rules;
  EXPECT_EQ(CommandOutput("nft list tables 2>&1"), "");
}

TEST(TunMode, RoutedTrafficDnsRejectAndTheDefaultInterface) {
  if (!testing_support::InNetns()) return testing_support::RerunInNetns();
  if (!testing_support::RequireCurlAndDig() || !testing_support::RequireProgram("nft", "nftables")) return;
  World world;
  ASSERT_TRUE(world.Up());
  testing_support::TempDir dir;
  CoreRunner core(kRunner, dir,
                  tunProfile("  strict-route: true\n",
                             Sprintf("dns:\n  enable: true\n  listen: 127.0.0.1:0\n  nameserver: [%s]\n"
                                     "hosts:\n  web.test: %s\n"
                                     "proxies:\n  - {name: up, type: socks5, server: %s, port: 1080}\n"
                                     "rules:\n  - DST-PORT,8081,up\n  - DST-PORT,8082,REJECT\n  - MATCH,DIRECT\n",
                                     kWeb, kWeb, kWeb)));
  ASSERT_TRUE(core.WaitLog("[Runner] core running")) << core.Log();
  ASSERT_TRUE(
      core.WaitLog("[TUN] Tun adapter listening at: Zeph([198.18.0.1/30],[]), mtu: 9000, auto route: true, "
                   "ip stack: System"))
      << core.Log();
  // The dialer's default interface is the real one, not the device.
  EXPECT_TRUE(core.WaitLog("[TUN] default interface changed by monitor,  => v0")) << core.Log();
  EXPECT_NE(CommandOutput("nft list tables"), "");

  // Straight out through MATCH,DIRECT, and through the SOCKS5 upstream.
  EXPECT_EQ(curl(Sprintf("http://%s:8080/", kWeb)), "hello from 8080\n\n200");
  EXPECT_TRUE(core.WaitLog(Sprintf("--> %s:8080 match Match using DIRECT", kWeb))) << core.Log();
  EXPECT_TRUE(core.WaitLog("[TCP] 198.18.0.1:")) << core.Log();
  EXPECT_EQ(curl(Sprintf("http://%s:8081/", kWeb)), "hello from 8081\n\n200");
  EXPECT_TRUE(core.WaitLog(Sprintf("--> %s:8081 match DstPort(8081) using up", kWeb))) << core.Log();
  // A REJECT rule closes the connection without an answer.
  EXPECT_EQ(curl(Sprintf("http://%s:8082/", kWeb)), "\n000");
  EXPECT_TRUE(core.WaitLog("using REJECT")) << core.Log();
  // A larger body arrives whole.
  EXPECT_EQ(Shell(Sprintf("curl -s -m 20 --noproxy '*' http://%s:8080/bytes/3000000 | wc -c", kWeb)), "3000000\n");

  // A UDP session through the tunnel: the echo comes back from the address asked.
  const auto [echoed, from] = udpEcho("ping over udp");
  EXPECT_EQ(echoed, "ping over udp");
  EXPECT_EQ(from, std::string(kWeb) + ":7");
  EXPECT_TRUE(core.WaitLog(Sprintf("[UDP] 198.18.0.1:"))) << core.Log();

  // DNS to the device's own DNS address, over UDP and TCP, and to any address by any:53.
  EXPECT_EQ(dig("198.18.0.2", "web.test"), std::string(kWeb) + "\n");
  EXPECT_EQ(dig("198.18.0.2", "web.test", "+tcp"), std::string(kWeb) + "\n");
  EXPECT_EQ(dig("9.9.9.9", "web.test"), std::string(kWeb) + "\n");
  EXPECT_TRUE(core.WaitLog("[DNS] hijack udp:9.9.9.9:53 from 198.18.0.1:")) << core.Log();

  // A second default route with a lower metric: the monitor moves the dialer to it.
  ASSERT_TRUE(
      Sh("ip link add v2 type veth peer name v3 && ip link set v3 up && ip link set v2 up && "
         "ip addr add 10.10.0.1/24 dev v2 && ip route add default via 10.10.0.2 dev v2 metric 50"));
  EXPECT_TRUE(core.WaitLog("[TUN] default interface changed by monitor, v0 => v2")) << core.Log();

  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.Wait(10s), 0) << core.Log();
  expectNothingLeft();
}

TEST(TunMode, FakeIPNamesReachTheirHosts) {
  if (!testing_support::InNetns()) return testing_support::RerunInNetns();
  if (!testing_support::RequireCurlAndDig()) return;
  World world;
  ASSERT_TRUE(world.Up());
  testing_support::TempDir dir;
  CoreRunner core(kRunner, dir,
                  tunProfile("", Sprintf("dns:\n  enable: true\n  listen: 127.0.0.1:0\n  enhanced-mode: fake-ip\n"
                                         "  use-hosts: false\n  nameserver: [%s]\n"
                                         "hosts:\n  web.test: %s\nrules:\n  - MATCH,DIRECT\n",
                                         kWeb, kWeb)));
  ASSERT_TRUE(core.WaitLog("[TUN] Tun adapter listening at: ")) << core.Log();
  const std::string fake = dig("198.18.0.2", "web.test");
  ASSERT_EQ(fake.rfind("198.18.", 0), 0u) << fake << core.Log();
  const std::string ip = fake.substr(0, fake.size() - 1);
  EXPECT_EQ(curl("http://web.test:8080/", "--resolve web.test:8080:" + ip), "hello from 8080\n\n200");
  EXPECT_TRUE(core.WaitLog("--> web.test:8080 match Match using DIRECT")) << core.Log();
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.Wait(10s), 0) << core.Log();
  expectNothingLeft();
}

}  // namespace
