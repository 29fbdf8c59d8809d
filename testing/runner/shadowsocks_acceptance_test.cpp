// Shadowsocks as a user meets it: the core started from a profile by the runner, driven with
// curl and dig, against shadowsocks-libev as the server of our proxies and as the client of our
// inbounds, v2ray 4.34 as a client of our inbound, and two cores for the 2022 methods, for which
// no packaged peer exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/core_runner.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/echo_server.hpp"
#include "testing/http_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/rest_client.hpp"
#include "testing/shadowsocks_libev.hpp"
#include "testing/testing.hpp"
#include "testing/udp_exchange.hpp"
#include "testing/v2ray.hpp"

namespace {

using core::common::format::Sprintf;
using testing_support::ConnectionIds;
using testing_support::CoreRunner;
using testing_support::CoreRunning;
using testing_support::CurlVia;
using testing_support::DigAt;
using testing_support::FreePort;
using testing_support::HttpCall;
using testing_support::ProfileHead;
using testing_support::SsLibev;
using testing_support::SsServer;
using namespace std::chrono_literals;

constexpr const char* kRunner = VORLA_RUNNER_PATH;
// With a space and an '@', which the profile quotes and a URL escapes.
constexpr const char* kPassword = "p@ss word";

// A body of size bytes in a pattern, so that a lost, doubled or reordered chunk shows.
std::string patterned(size_t size) {
  std::string s(size, ' ');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1024) % 26);
  return s;
}

// The mixed port's two kinds in turn: SOCKS5 with the name resolved by the core, then HTTP.
std::string mixedProxy(uint16_t mixed, size_t turn) {
  return Sprintf(turn % 2 == 0 ? "socks5h://127.0.0.1:%d" : "http://127.0.0.1:%d", mixed);
}

// Switches the select group to member through the controller; its status (204 when done).
unsigned selectMember(uint16_t controller, const std::string& group, const std::string& member) {
  return HttpCall(controller, "PUT", "/proxies/" + group, {}, Sprintf(R"({"name":"%s"})", member)).status;
}

// dig retried a few times: a peer's UDP side may be up a moment after its TCP side.
std::string digUntil(uint16_t port, const std::string& name, const std::string& want) {
  std::string answer;
  for (int i = 0; i < 3 && answer != want; ++i) answer = DigAt(port, name);
  return answer;
}

// The A record for name asked of dns through the mixed port's SOCKS5 UDP (dig speaks no SOCKS:
// our own SOCKS5 client stands in), checking that the controller shows the question as one UDP
// session out through chain (its JSON list); otherwise what went wrong.
std::string dnsViaMixed(uint16_t mixed, uint16_t controller, const testing_support::Dnsmasq& dns,
                        const std::string& name, const std::string& chain) {
  auto pc = testing_support::Socks5Associate(mixed, "127.0.0.1", dns.Port());
  if (!pc) return pc.error().Message();
  const auto to = *core::common::net::ParseAddrPort(dns.Server());
  const auto r = testing_support::Exchange(**pc, testing_support::DNSQuery(name, 0x5353), to);
  std::string got;
  if (!r) {
    got = "no answer: " + r.error().Message();
  } else if (r->first.size() < 4) {
    got = "short answer";
  } else {
    const auto* a = r->first.data() + r->first.size() - 4;
    got = Sprintf("%d.%d.%d.%d", int(a[0]), int(a[1]), int(a[2]), int(a[3]));
    const auto from = (*pc)->LocalAddr().ip;
    const std::vector<std::string> session = {"\"network\":\"udp\"",
                                              Sprintf("\"sourcePort\":\"%d\"", from ? from->port : 0),
                                              Sprintf("\"destinationPort\":\"%d\"", dns.Port()), "\"chains\":" + chain};
    if (ConnectionIds(controller, session).size() != 1) {
      got += " but not as one session through " + chain + ": " + HttpCall(controller, "GET", "/connections").body;
    }
  }
  (void)(*pc)->Close();
  return got;
}

// None of the secrets shows in the core's log or in what its controller tells of its settings,
// proxies and connections.
::testing::AssertionResult keepsSecrets(const CoreRunner& core, uint16_t controller,
                                        const std::vector<std::string>& secrets) {
  const std::string shown = core.Log() + HttpCall(controller, "GET", "/configs").body +
                            HttpCall(controller, "GET", "/proxies").body +
                            HttpCall(controller, "GET", "/connections").body;
  for (const auto& s : secrets) {
    if (shown.find(s) != std::string::npos) return ::testing::AssertionFailure() << "shown: " << s << "\n" << shown;
  }
  return ::testing::AssertionSuccess();
}

// Every test fetches one large body from a local origin and asks a local dnsmasq for a.test.
class ShadowsocksAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::RequireCurlAndDig());
    ASSERT_TRUE(dns_.Ready()) << dns_.Log();
    origin_.Route("/big", 200, big_);
  }
  // curl of the body through proxy: whole, or how much came.
  ::testing::AssertionResult bigVia(const std::string& proxy) const {
    const std::string body = CurlVia(proxy, origin_.Url("/big"));
    if (body == big_ + "\n200") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << body.size() << " bytes of " << big_.size() << "\n";
  }
  static void stop(CoreRunner& core) {
    ASSERT_TRUE(core.Signal(SIGTERM));
    EXPECT_EQ(core.Wait(2s), 0) << core.Log();
  }

  testing_support::TempDir dir_;
  const std::string big_ = patterned(300000);
  testing_support::HttpServer origin_;
  testing_support::Dnsmasq dns_{{"--address=/a.test/10.1.2.3"}};
};

// Our client: one proxy per method against ss-server, members of a select group switched
// through the controller; a large body over TCP, a DNS question over UDP.
TEST_F(ShadowsocksAcceptance, ClientThroughSsServerForEveryMethod) {
  const std::vector<std::string> methods = {
      "aes-128-gcm", "aes-192-gcm",   "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "aes-256-cfb",
      "aes-128-ctr", "chacha20-ietf", "rc4-md5"};
  std::vector<std::unique_ptr<SsServer>> servers;
  std::string proxies = "proxies:\n", members;
  for (const auto& m : methods) {
    servers.push_back(std::make_unique<SsServer>(m, kPassword));
    ASSERT_TRUE(servers.back()->Ready()) << m << servers.back()->Log();
    proxies += Sprintf("  - {name: %s, type: ss, server: 127.0.0.1, port: %d, cipher: %s, password: '%s', udp: true}\n",
                       m, servers.back()->Port(), m, kPassword);
    members += (members.empty() ? "" : ", ") + m;
  }
  const uint16_t mixed = FreePort(), controller = FreePort();
  CoreRunner core(kRunner, dir_,
                  ProfileHead(mixed, controller) + proxies + "proxy-groups:\n  - {name: ss, type: select, proxies: [" +
                      members + "]}\nrules:\n  - MATCH,ss\n");
  ASSERT_TRUE(CoreRunning(core, controller));

  for (size_t i = 0; i < methods.size(); ++i) {
    const auto& m = methods[i];
    SCOPED_TRACE(m);
    ASSERT_EQ(selectMember(controller, "ss", m), 204u);
    EXPECT_TRUE(bigVia(mixedProxy(mixed, i))) << core.Log() << servers[i]->Log();
    EXPECT_TRUE(core.WaitLog(Sprintf("127.0.0.1:%d match Match using ss[%s]", origin_.Port(), m))) << core.Log();
    EXPECT_EQ(dnsViaMixed(mixed, controller, dns_, "a.test", Sprintf(R"(["%s","ss"])", m)), "10.1.2.3")
        << core.Log() << servers[i]->Log();
  }
  EXPECT_EQ(origin_.Hits("/big"), static_cast<int>(methods.size()));
  EXPECT_TRUE(keepsSecrets(core, controller, {kPassword}));
  stop(core);
}

// Our server: ss-local and ss-tunnel in front of the profile's shadowsocks listeners (named
// ones and the ss-config key), out through the tunnel DIRECT; then v2ray's shadowsocks outbound.
TEST_F(ShadowsocksAcceptance, SsLocalAndV2RayThroughOurInbounds) {
  testing_support::EchoServer echo;
  const uint16_t mixed = FreePort(), controller = FreePort(), gcm = FreePort(), chacha = FreePort(), keyed = FreePort();
  CoreRunner core(
      kRunner, dir_,
      ProfileHead(mixed, controller) + Sprintf("ss-config: ss://aes-256-cfb:p%%40ss%%20word@127.0.0.1:%d\n"
                                               "listeners:\n"
                                               "  - {name: ss-gcm, type: shadowsocks, listen: 127.0.0.1, port: %d,"
                                               " cipher: aes-128-gcm, password: '%s'}\n"
                                               "  - {name: ss-chacha, type: shadowsocks, listen: 127.0.0.1, port: %d,"
                                               " cipher: chacha20-ietf-poly1305, password: '%s'}\n"
                                               "rules:\n  - MATCH,DIRECT\n",
                                               keyed, gcm, kPassword, chacha, kPassword));
  ASSERT_TRUE(CoreRunning(core, controller));

  struct Case {
    uint16_t port;
    std::string method, inName;
  };
  const Case cases[] = {
      {gcm, "aes-128-gcm", "ss-gcm"},
      {chacha, "chacha20-ietf-poly1305", "ss-chacha"},
      {keyed, "aes-256-cfb", "DEFAULT-SHADOWSOCKS"},
  };
  const std::string upload = patterned(200000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inName);
    ASSERT_TRUE(testing_support::WaitForPort(c.port)) << core.Log();
    const uint16_t local = FreePort();
    SsLibev sslocal({"ss-local", "-v", "-s", "127.0.0.1", "-p", std::to_string(c.port), "-b", "127.0.0.1", "-l",
                     std::to_string(local), "-k", kPassword, "-m", c.method},
                    local);
    ASSERT_TRUE(sslocal.Ready()) << sslocal.Log();
    EXPECT_TRUE(bigVia(Sprintf("socks5h://127.0.0.1:%d", local))) << core.Log() << sslocal.Log();

    // The upload direction, as large, on a connection the controller shows under the inbound.
    const int fd = testing_support::SocksConnect(local, echo.Port());
    ASSERT_GE(fd, 0) << core.Log() << sslocal.Log();
    EXPECT_TRUE(testing_support::EchoOver(fd, upload) == upload) << core.Log() << sslocal.Log();
    EXPECT_EQ(ConnectionIds(controller, {Sprintf("\"destinationPort\":\"%d\"", echo.Port()),
                                         Sprintf("\"inboundName\":\"%s\"", c.inName), "\"type\":\"ShadowSocks\""})
                  .size(),
              1u)
        << HttpCall(controller, "GET", "/connections").body;
    ::close(fd);

    const uint16_t tunnel = FreePort(true);
    SsLibev sstunnel({"ss-tunnel", "-v", "-s", "127.0.0.1", "-p", std::to_string(c.port), "-b", "127.0.0.1", "-l",
                      std::to_string(tunnel), "-L", dns_.Server(), "-k", kPassword, "-m", c.method, "-U"},
                     0);
    ASSERT_TRUE(sstunnel.Ready()) << sstunnel.Log();
    EXPECT_EQ(digUntil(tunnel, "a.test", "10.1.2.3\n"), "10.1.2.3\n") << core.Log() << sstunnel.Log();
  }

  // v2ray's shadowsocks outbound behind a SOCKS inbound for curl and a UDP forward for dig.
  const uint16_t socks = FreePort(), doko = FreePort(true);
  testing_support::V2Ray v2ray(
      Sprintf(R"({"log": {"loglevel": "warning"}, "inbounds": [)"
              R"({"listen": "127.0.0.1", "port": %d, "protocol": "socks", "settings": {"udp": false}},)"
              R"( {"listen": "127.0.0.1", "port": %d, "protocol": "dokodemo-door",)"
              R"( "settings": {"address": "127.0.0.1", "port": %d, "network": "udp"}}],)"
              R"( "outbounds": [{"protocol": "shadowsocks", "settings": {"servers": [{"address": "127.0.0.1",)"
              R"( "port": %d, "method": "aes-128-gcm", "password": "%s"}]}}]})",
              socks, doko, dns_.Port(), gcm, kPassword),
      {socks});
  ASSERT_TRUE(v2ray.Ready()) << v2ray.Log();
  EXPECT_TRUE(bigVia(Sprintf("socks5h://127.0.0.1:%d", socks))) << core.Log() << v2ray.Log();
  EXPECT_EQ(digUntil(doko, "a.test", "10.1.2.3\n"), "10.1.2.3\n") << core.Log() << v2ray.Log();
  EXPECT_EQ(origin_.Hits("/big"), static_cast<int>(std::size(cases)) + 1);
  EXPECT_TRUE(keepsSecrets(core, controller, {kPassword, "p%40ss%20word"}));
  stop(core);
}

// The 2022 methods between two cores: the first serves them from its listeners, the second
// reaches it through one proxy per method (and one carrying UDP over its TCP stream).
TEST_F(ShadowsocksAcceptance, Methods2022BetweenTwoCores) {
  constexpr const char* k16 = "AAECAwQFBgcICQoLDA0ODw==";
  constexpr const char* k32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Case {
    std::string name, method, key, options;
  };
  const Case cases[] = {
      {"blake3-aes128", "2022-blake3-aes-128-gcm", k16, ""},
      {"blake3-aes256", "2022-blake3-aes-256-gcm", k32, ""},
      {"blake3-chacha", "2022-blake3-chacha20-poly1305", k32, ""},
      {"blake3-aes128-uot", "2022-blake3-aes-128-gcm", k16, ", udp-over-tcp: true"},
  };
  const uint16_t serverMixed = FreePort(), serverController = FreePort();
  std::string listeners = "listeners:\n", proxies = "proxies:\n", members;
  std::vector<uint16_t> ports;
  for (const auto& c : cases) {
    // The UDP-over-TCP member shares the first listener.
    if (!c.options.empty()) {
      ports.push_back(ports.front());
    } else {
      ports.push_back(FreePort());
      listeners +=
          Sprintf("  - {name: in-%s, type: shadowsocks, listen: 127.0.0.1, port: %d, cipher: %s, password: %s}\n",
                  c.name, ports.back(), c.method, c.key);
    }
    proxies += Sprintf("  - {name: %s, type: ss, server: 127.0.0.1, port: %d, cipher: %s, password: %s, udp: true%s}\n",
                       c.name, ports.back(), c.method, c.key, c.options);
    members += (members.empty() ? "" : ", ") + c.name;
  }
  CoreRunner server(kRunner, dir_,
                    ProfileHead(serverMixed, serverController) + listeners + "rules:\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(CoreRunning(server, serverController));
  testing_support::TempDir clientDir;
  const uint16_t mixed = FreePort(), controller = FreePort();
  CoreRunner client(kRunner, clientDir,
                    ProfileHead(mixed, controller) + proxies +
                        "proxy-groups:\n  - {name: ss, type: select, proxies: [" + members +
                        "]}\nrules:\n  - MATCH,ss\n");
  ASSERT_TRUE(CoreRunning(client, controller));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing_support::WaitForPort(ports[i])) << server.Log();
    ASSERT_EQ(selectMember(controller, "ss", c.name), 204u);
    EXPECT_TRUE(bigVia(mixedProxy(mixed, i))) << client.Log() << server.Log();
    EXPECT_TRUE(client.WaitLog(Sprintf("127.0.0.1:%d match Match using ss[%s]", origin_.Port(), c.name)))
        << client.Log();
    EXPECT_EQ(dnsViaMixed(mixed, controller, dns_, "a.test", Sprintf(R"(["%s","ss"])", c.name)), "10.1.2.3")
        << client.Log() << server.Log();
  }
  EXPECT_EQ(origin_.Hits("/big"), static_cast<int>(std::size(cases)));
  EXPECT_TRUE(keepsSecrets(server, serverController, {k16, k32}));
  EXPECT_TRUE(keepsSecrets(client, controller, {k16, k32}));
  stop(client);
  stop(server);
}

}  // namespace
