#include "core/listener/listener.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/rules/parser.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace core::listener {
namespace {

int countStarting(const std::vector<log::Event>& events, const std::string& prefix) {
  int n = 0;
  for (const auto& ev : events) n += ev.Payload.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(ListenerManager, AddressesFromPortAndSettings) {
  struct Case {
    std::string bind;
    int port;
    bool lan;
    std::string want;
    bool zero;
  };
  const std::vector<Case> cases = {
      {"*", 7890, false, "127.0.0.1:7890", false},
      {"*", 7890, true, ":7890", false},
      {"192.168.1.2", 7890, true, "192.168.1.2:7890", false},
      {"::1", 7890, true, "[::1]:7890", false},
      {"[::1]", 7890, true, "[::1]:7890", false},
      {"*", 0, false, "127.0.0.1:0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(genAddr(c.bind, c.port, c.lan), c.want) << c.bind;
    EXPECT_EQ(portIsZero(c.want), c.zero) << c.want;
  }
  EXPECT_TRUE(portIsZero("127.0.0.1"));
  EXPECT_TRUE(portIsZero("127.0.0.1:"));
  EXPECT_FALSE(portIsZero("127.0.0.1:00"));
}

TEST(ListenerManager, UnchangedPortsKeepTheirSocketsAndAChangedPortRestartsAlone) {
  tunnel::Start();
  SetAllowLan(false);
  SetBindAddress("*");
  const int http1 = testing_support::FreePort(), http2 = testing_support::FreePort(),
            mixed = testing_support::FreePort();
  testing_support::LogCapture log;
  (void)ReCreateHTTP(http1, tunnel::TCPIn());
  (void)ReCreateMixed(mixed, tunnel::TCPIn(), tunnel::UDPIn());
  auto first = log.Take();
  EXPECT_EQ(countStarting(first, "HTTP proxy listening at: 127.0.0.1:" + std::to_string(http1)), 1);
  EXPECT_EQ(countStarting(first, "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixed)), 1);
  EXPECT_EQ(GetPorts().Port, http1);
  EXPECT_EQ(GetPorts().MixedPort, mixed);

  // The same settings again: nothing restarts, nothing is logged.
  (void)ReCreateHTTP(http1, tunnel::TCPIn());
  (void)ReCreateMixed(mixed, tunnel::TCPIn(), tunnel::UDPIn());
  EXPECT_EQ(countStarting(log.Take(), ""), 0);

  // Only the HTTP port changes: only it restarts.
  (void)ReCreateHTTP(http2, tunnel::TCPIn());
  (void)ReCreateMixed(mixed, tunnel::TCPIn(), tunnel::UDPIn());
  auto changed = log.Take();
  EXPECT_EQ(countStarting(changed, "HTTP proxy listening at: 127.0.0.1:" + std::to_string(http2)), 1);
  EXPECT_EQ(countStarting(changed, "Mixed"), 0);
  EXPECT_EQ(GetPorts().Port, http2);
  EXPECT_TRUE(testing_support::WaitForPort(static_cast<uint16_t>(http2)));

  // A port already taken: one error line and an empty slot.
  (void)ReCreateHTTP(mixed, tunnel::TCPIn());
  EXPECT_EQ(countStarting(log.Take(), "Start HTTP server error: "), 1);
  EXPECT_EQ(GetPorts().Port, 0);

  // The redirect port runs its TCP side; its transparent UDP side either runs (the port is
  // taken for UDP) or is reported once as a warning (no CAP_NET_ADMIN).
  const int redirPort = testing_support::FreePort();
  (void)ReCreateRedir(redirPort, tunnel::TCPIn(), tunnel::UDPIn(), tunnel::NatTable());
  auto redirLog = log.Take();
  const int udpWarnings = countStarting(redirLog, "Failed to start Redir UDP Listener: ");
  auto udpFree = common::net::ListenUdp(*common::net::ParseAddrPort("127.0.0.1:" + std::to_string(redirPort)));
  EXPECT_EQ(udpWarnings, udpFree ? 1 : 0) << "UDP side bound: " << !udpFree;
  if (udpFree) (void)(*udpFree)->Close();
  EXPECT_EQ(countStarting(redirLog, "Redirect proxy listening at: 127.0.0.1:" + std::to_string(redirPort)), 1);
  EXPECT_EQ(GetPorts().RedirPort, redirPort);
  (void)ReCreateRedir(redirPort, tunnel::TCPIn(), tunnel::UDPIn(), tunnel::NatTable());
  EXPECT_EQ(countStarting(log.Take(), ""), 0);

  (void)ReCreateHTTP(0, tunnel::TCPIn());
  (void)ReCreateMixed(0, tunnel::TCPIn(), tunnel::UDPIn());
  (void)ReCreateRedir(0, tunnel::TCPIn(), tunnel::UDPIn(), tunnel::NatTable());
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_EQ(countStarting(log.Take(), ""), 0);
}

TEST(ListenerManager, TunnelsForwardTCPAndUDPDNS) {
  if (!testing_support::RequireProgram("dig", "bind9-dnsutils")) return;
  testing_support::Dnsmasq dns({"--address=/fwd.test/10.7.7.7"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  tunnel::Start();
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  tunnel::UpdateRules({*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr)}, nullptr, {});
  const int port = testing_support::FreePort();
  auto t =
      config::ParseTunnel("tcp/udp, 127.0.0.1:" + std::to_string(port) + " ,127.0.0.1:" + std::to_string(dns.Port()));
  ASSERT_TRUE(t) << t.error().Message();
  testing_support::LogCapture log;
  PatchTunnel({*t}, tunnel::TCPIn(), tunnel::UDPIn());
  auto events = log.Take();
  EXPECT_EQ(countStarting(events, "Tunnel(tcp/127.0.0.1:" + std::to_string(dns.Port()) + ") proxy  listening at: "), 1);
  EXPECT_EQ(countStarting(events, "Tunnel(udp/127.0.0.1:" + std::to_string(dns.Port()) + ") proxy  listening at: "), 1);
  const std::string dig = "dig +short +time=5 +tries=1 @127.0.0.1 -p " + std::to_string(port) + " fwd.test";
  EXPECT_EQ(testing_support::CommandOutput(dig), "10.7.7.7\n");
  EXPECT_EQ(testing_support::CommandOutput(dig + " +tcp"), "10.7.7.7\n");
  // The same list again keeps both forwards; an empty list closes them and frees the port.
  PatchTunnel({*t}, tunnel::TCPIn(), tunnel::UDPIn());
  EXPECT_EQ(countStarting(log.Take(), "Tunnel("), 0);
  PatchTunnel({}, tunnel::TCPIn(), tunnel::UDPIn());
  EXPECT_EQ(testing_support::CommandOutput(dig + " +tcp").find("10.7.7.7"), std::string::npos);
  tunnel::UpdateRules({}, nullptr, {});
  tunnel::UpdateProxies({}, {});
}

TEST(TunnelConfig, TextForm) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"tcp,127.0.0.1:6553,114.114.114.114:53", "tcp,127.0.0.1:6553,114.114.114.114:53"},
      {"tcp , 127.0.0.1:6553 , 114.114.114.114:53", "tcp,127.0.0.1:6553,114.114.114.114:53"},
      {"tcp/udp,127.0.0.1:6553,8.8.8.8:53,my-proxy", "tcp/udp,127.0.0.1:6553,8.8.8.8:53,my-proxy"},
      {"tcp,127.0.0.1:6553", "invalid tunnel config tcp,127.0.0.1:6553"},
      {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"TCP,127.0.0.1:1,8.8.8.8:53", "invalid tunnel network TCP"},
      {"tcp / udp,127.0.0.1:1,8.8.8.8:53", "invalid tunnel network tcp "},
      {"tcp,127.0.0.1,8.8.8.8:53", "invalid tunnel target or address 127.0.0.1"},
      {"tcp,127.0.0.1:1,8.8.8.8", "invalid tunnel target or address 8.8.8.8"},
  };
  for (const auto& c : cases) {
    auto t = config::ParseTunnel(c.text);
    EXPECT_EQ(t ? t->String() : t.error().Message(), c.want) << c.text;
  }
  auto m = config::TunnelFromYAML(YAML::Load("{network: [sctp], address: '127.0.0.1:1', target: '1.1.1.1:53'}"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Network, std::vector<std::string>{"sctp"});
}

}  // namespace
}  // namespace core::listener

namespace core::listener {
namespace {

// Shadowsocks and VMess from the profile's URL texts: the same text keeps the server, another
// text or an empty one stops it, and the reported settings keep their secrets inside the core.
TEST(ListenerManager, ProtocolServersFromTheirURLs) {
  tunnel::Start();
  testing_support::LogCapture log;
  const int ssPort = testing_support::FreePort(), vmessPort = testing_support::FreePort();
  const std::string ss = "ss://aes-128-gcm:pa55@127.0.0.1:" + std::to_string(ssPort);
  const std::string vm = "vmess://alice:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" + std::to_string(vmessPort);
  ASSERT_TRUE(ReCreateShadowSocks(ss, tunnel::TCPIn(), tunnel::UDPIn()));
  ASSERT_TRUE(ReCreateVmess(vm, tunnel::TCPIn(), tunnel::UDPIn()));
  auto first = log.Take();
  // One line per TCP and UDP address of the Shadowsocks server, one per VMess listener.
  EXPECT_EQ(countStarting(first, "ShadowSocks proxy listening at: 127.0.0.1:" + std::to_string(ssPort)), 2);
  EXPECT_EQ(countStarting(first, "Vmess proxy listening at: 127.0.0.1:" + std::to_string(vmessPort)), 1);
  const auto ports = GetPorts();
  EXPECT_EQ(ports.ShadowSocksConfig, R"({"Enable":true,"Listen":"127.0.0.1:)" + std::to_string(ssPort) +
                                         R"(","Password":"pa55","Cipher":"aes-128-gcm"})");
  EXPECT_EQ(ports.VmessConfig,
            R"({"Enable":true,"Listen":"127.0.0.1:)" + std::to_string(vmessPort) +
                R"(","Users":[{"Username":"alice","UUID":"b831381d-6324-4d53-ad4f-8cda48b30811","AlterID":1}]})");
  const std::string shown = boost::json::serialize(ports.MarshalJSON());
  EXPECT_EQ(shown.find("pa55"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("b831381d"), std::string::npos) << shown;

  ASSERT_TRUE(ReCreateShadowSocks(ss, tunnel::TCPIn(), tunnel::UDPIn()));
  ASSERT_TRUE(ReCreateVmess(vm, tunnel::TCPIn(), tunnel::UDPIn()));
  EXPECT_EQ(countStarting(log.Take(), ""), 0);

  // A setting that does not parse (the reported JSON is no URL) is reported, and the running
  // servers stay as they were.
  EXPECT_FALSE(ReCreateShadowSocks(ports.ShadowSocksConfig, tunnel::TCPIn(), tunnel::UDPIn()));
  EXPECT_FALSE(ReCreateVmess(ports.VmessConfig, tunnel::TCPIn(), tunnel::UDPIn()));
  auto refused = log.Take();
  EXPECT_EQ(countStarting(refused, "Start ShadowSocks server error: "), 1);
  EXPECT_EQ(countStarting(refused, "Start Vmess server error: "), 1);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, ports.ShadowSocksConfig);
  EXPECT_EQ(GetPorts().VmessConfig, ports.VmessConfig);

  // The empty text switches them off, silently.
  ASSERT_TRUE(ReCreateShadowSocks("", tunnel::TCPIn(), tunnel::UDPIn()));
  ASSERT_TRUE(ReCreateVmess("", tunnel::TCPIn(), tunnel::UDPIn()));
  EXPECT_EQ(countStarting(log.Take(), ""), 0);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  EXPECT_EQ(GetPorts().VmessConfig, "");
  EXPECT_TRUE(common::net::Listen("tcp", "127.0.0.1:" + std::to_string(ssPort)));
  EXPECT_TRUE(common::net::Listen("tcp", "127.0.0.1:" + std::to_string(vmessPort)));

  // A cipher the servers do not know: one error line, the slot stays empty.
  EXPECT_FALSE(
      ReCreateShadowSocks("ss://rot13:x@127.0.0.1:" + std::to_string(ssPort), tunnel::TCPIn(), tunnel::UDPIn()));
  EXPECT_EQ(countStarting(log.Take(), "Start ShadowSocks server error: "), 1);
}

// The TUIC slot: started with a generated certificate, kept while its record stays the same,
// re-created when it changes, and emptied by a start that fails or a record that disables it.
TEST(ListenerManager, TuicSlotFollowsItsRecord) {
  testing_support::LogCapture log;
  config::TuicServer tuic{.Enable = true, .Listen = "127.0.0.1:0", .Token = {"t"}};
  ASSERT_TRUE(ReCreateTuic(tuic, tunnel::TCPIn(), tunnel::UDPIn()));
  auto first = TuicListener();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->UDPAddrs().size(), 1u);
  EXPECT_EQ(countStarting(log.Take(), "Tuic proxy listening at: " + first->UDPAddrs()[0].String()), 1);
  ASSERT_TRUE(ReCreateTuic(tuic, tunnel::TCPIn(), tunnel::UDPIn()));
  EXPECT_EQ(TuicListener(), first);

  tuic.Token = {"u"};
  ASSERT_TRUE(ReCreateTuic(tuic, tunnel::TCPIn(), tunnel::UDPIn()));
  ASSERT_NE(TuicListener(), nullptr);
  EXPECT_NE(TuicListener(), first);
  EXPECT_EQ(TuicListener()->Config().Token, std::vector<std::string>{"u"});

  tuic.Certificate = "not a certificate";
  tuic.PrivateKey = "nor a key";
  EXPECT_FALSE(ReCreateTuic(tuic, tunnel::TCPIn(), tunnel::UDPIn()));
  EXPECT_EQ(countStarting(log.Take(), "Start Tuic server error: parse certificate failed"), 1);
  EXPECT_EQ(TuicListener(), nullptr);
  EXPECT_EQ(LastTuicConf().String(), tuic.String());

  tuic = {.Enable = false, .Listen = "127.0.0.1:0"};
  ASSERT_TRUE(ReCreateTuic(tuic, tunnel::TCPIn(), tunnel::UDPIn()));
  EXPECT_EQ(TuicListener(), nullptr);
}

// TUN with a constructor that fails (the real one makes a device, which its own tests do in a
// namespace of their own), and the eBPF lists that cannot work here.
TEST(ListenerManager, SeamsAndPlatformMessages) {
  tun::SetStarter([](auto&&...) -> Result<tun::ListenerPtr> { return Fail(tun::ErrUnavailable); });
  struct restore {
    ~restore() { tun::SetStarter(tun::NewListener); }
  } restoreTun;
  testing_support::LogCapture log;
  config::Tun tun{.Enable = true, .DNSHijack = {"0.0.0.0:53"}};
  EXPECT_TRUE(hasTunConfigChange(tun));
  EXPECT_FALSE(ReCreateTun(tun, tunnel::TCPIn(), tunnel::UDPIn()));
  EXPECT_EQ(countStarting(log.Take(), "Start TUN listening error: "), 1);
  // The failed setting is remembered: the same one again does not retry, a changed one does.
  EXPECT_FALSE(hasTunConfigChange(tun));
  EXPECT_TRUE(ReCreateTun(tun, tunnel::TCPIn(), tunnel::UDPIn()));
  EXPECT_EQ(countStarting(log.Take(), ""), 0);
  Cleanup();
  EXPECT_TRUE(hasTunConfigChange(tun));
  EXPECT_TRUE(ReCreateTun(config::Tun{}, tunnel::TCPIn(), tunnel::UDPIn()));

  ReCreateAutoRedir({}, tunnel::TCPIn(), tunnel::UDPIn());
  ReCreateRedirToTun({"eth0"});  // no TUN inbound runs: nothing to say
  EXPECT_EQ(countStarting(log.Take(), ""), 0);
  ReCreateAutoRedir({"eth0"}, tunnel::TCPIn(), tunnel::UDPIn());
  EXPECT_EQ(countStarting(log.Take(), "Start auto redirect server error: system not supported"), 1);
}

}  // namespace
}  // namespace core::listener
