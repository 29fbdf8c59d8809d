// VMess as a user meets it: the core started from a profile by the runner, driven with curl and
// dig, against v2ray 4.34 as the server of our proxies and as the client of our VMess inbound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter/outbound/socks5.hpp"
#include "core/common/format/format.hpp"
#include "core/common/task/runtime.hpp"
#include "core/constant/metadata.hpp"
#include "testing/core_runner.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/echo_server.hpp"
#include "testing/http_server.hpp"
#include "testing/loopback_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/rest_client.hpp"
#include "testing/testing.hpp"
#include "testing/udp_exchange.hpp"
#include "testing/v2ray.hpp"
#include "testing/websocket_server.hpp"

namespace {

using core::common::format::Sprintf;
using testing_support::ConnectionIds;
using testing_support::CoreRunner;
using testing_support::CoreRunning;
using testing_support::CurlVia;
using testing_support::DigAt;
using testing_support::EchoOver;
using testing_support::HttpCall;
using testing_support::kVmessTestUUID;
using testing_support::ProfileHead;
using testing_support::ReadUpTo;
using testing_support::SocksConnect;
using namespace std::chrono_literals;

constexpr const char* kRunner = VORLA_RUNNER_PATH;

// The local port of a connected socket.
uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A server that reads its client to the end, then answers with the count and closes.
testing_support::LoopbackServer countingServer() {
  return testing_support::LoopbackServer([](int fd, const std::string&) {
    size_t n = 0;
    char buf[4096];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) n += static_cast<size_t>(r);
    testing_support::WriteAll(fd, Sprintf("got %d", n));
  });
}

// Sends size bytes, ends its sending half and reads the answer to the end (a relay must carry
// both half-closes through).
std::optional<std::string> halfClose(int fd, size_t size) {
  testing_support::WriteAll(fd, std::string(size, 'h'));
  ::shutdown(fd, SHUT_WR);
  return testing_support::ReadToEnd(fd);
}

// How many open connections hold every one of the texts.
int connectionsWith(uint16_t controller, const std::vector<std::string>& texts) {
  return static_cast<int>(ConnectionIds(controller, texts).size());
}

// Waits up to 5 s until exactly n open connections hold every one of the texts.
bool waitConnections(uint16_t controller, const std::vector<std::string>& texts, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (connectionsWith(controller, texts) != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One proxy entry of the profile: a vmess proxy on 127.0.0.1:port with the test user.
std::string vmessProxy(const std::string& name, uint16_t port, const std::string& options) {
  return Sprintf("  - {name: %s, type: vmess, server: 127.0.0.1, port: %d, uuid: %s, %s}\n", name, port, kVmessTestUUID,
                 options);
}

class VmessAcceptance : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing_support::RequireCurlAndDig()); }
  testing_support::TempDir dir_;
};

// Every cipher, both request headers and every stream transport v2ray 4.34 serves, one member
// of a select group each, switched through the REST controller.
TEST_F(VmessAcceptance, CurlThroughEveryVariantToV2Ray) {
  testing_support::HttpServer origin;
  const std::string big(300000, 'v');
  origin.Route("/", 200, "vmess-ok");
  origin.Route("/big", 200, big);
  testing_support::EchoServer echo("banner\n");
  const std::string upload(200000, 'u');
  const auto cert = testing_support::MakeSelfSigned(dir_);
  const uint16_t aead = testing_support::FreePort(), legacy = testing_support::FreePort(),
                 tls = testing_support::FreePort(), ws = testing_support::FreePort(), h2 = testing_support::FreePort(),
                 cam = testing_support::FreePort();
  const std::string tlsSettings =
      Sprintf(R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": "%s", "keyFile": "%s"}]})",
              cert.cert, cert.key);
  auto inbound = [](uint16_t port, int alterId, const std::string& stream) {
    return Sprintf(R"({"listen": "127.0.0.1", "port": %d, "protocol": "vmess",)"
                   R"( "settings": {"clients": [{"id": "%s", "alterId": %d}]}, "streamSettings": {%s}})",
                   port, kVmessTestUUID, alterId, stream);
  };
  const std::string server = Sprintf(
      R"({"log": {"loglevel": "warning"}, "inbounds": [%s, %s, %s, %s, %s, %s], "outbounds": [{"protocol": "freedom"}]})",
      inbound(aead, 0, R"("network": "tcp")"), inbound(legacy, 1, R"("network": "tcp")"),
      inbound(tls, 0, R"("network": "tcp", )" + tlsSettings),
      inbound(ws, 0, R"("network": "ws", "wsSettings": {"path": "/ws"}, )" + tlsSettings),
      inbound(h2, 0, R"("network": "h2", "httpSettings": {"path": "/h2", "host": ["vm.test"]}, )" + tlsSettings),
      inbound(cam, 0,
              R"("network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/cam"]}}})"));
  testing_support::V2Ray peer(server, {aead, legacy, tls, ws, h2, cam});
  ASSERT_TRUE(peer.Ready()) << peer.Log();
  // v2ray 4.34's WebSocket inbound reads no early data: a WebSocket tunnel that does, behind
  // TLS, carries that case to its plain VMess inbound.
  testing_support::WebsocketServer earlyWs;
  earlyWs.ForwardTo(aead);
  testing_support::TlsFront earlyTls(earlyWs.Port());
  ASSERT_TRUE(earlyTls.Ready());

  struct Case {
    std::string name;
    uint16_t port;
    std::string options;
  };
  const Case cases[] = {
      {"gcm", aead, "alterId: 0, cipher: aes-128-gcm"},
      {"chacha", aead, "alterId: 0, cipher: chacha20-poly1305"},
      {"none", aead, "alterId: 0, cipher: none"},
      {"auto", aead, "alterId: 0, cipher: auto"},
      {"legacy", legacy, "alterId: 1, cipher: auto"},
      {"tls", tls,
       "alterId: 0, cipher: auto, tls: true, servername: 127.0.0.1, fingerprint: '" + cert.fingerprint + "'"},
      {"ws-tls", ws, "alterId: 0, cipher: auto, network: ws, tls: true, skip-cert-verify: true, ws-opts: {path: /ws}"},
      {"ws-tls-early", earlyTls.Port(),
       "alterId: 0, cipher: auto, network: ws, tls: true, skip-cert-verify: true, ws-opts: {path: /ws, max-early-data: "
       "2048, "
       "early-data-header-name: Sec-WebSocket-Protocol}"},
      {"h2", h2,
       "alterId: 0, cipher: auto, network: h2, skip-cert-verify: true, h2-opts: {host: [vm.test], path: /h2}"},
      {"http", cam, "alterId: 0, cipher: auto, network: http, http-opts: {path: [/cam]}"},
  };
  const uint16_t mixed = testing_support::FreePort(), controller = testing_support::FreePort();
  std::string proxies = "proxies:\n", members;
  for (const auto& c : cases) {
    proxies += vmessProxy(c.name, c.port, c.options);
    members += (members.empty() ? "" : ", ") + c.name;
  }
  CoreRunner core(kRunner, dir_,
                  ProfileHead(mixed, controller) + proxies + "proxy-groups:\n  - {name: vm, type: select, proxies: [" +
                      members + "]}\nrules:\n  - MATCH,vm\n");
  ASSERT_TRUE(CoreRunning(core, controller));

  bool socks = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto put = HttpCall(controller, "PUT", "/proxies/vm", {}, Sprintf(R"({"name":"%s"})", c.name));
    ASSERT_EQ(put.status, 204u) << put.body;
    // Both kinds of the mixed port in turn: SOCKS5 with the name resolved by the core, and HTTP.
    socks = !socks;
    const std::string proxy = Sprintf(socks ? "socks5h://127.0.0.1:%d" : "http://127.0.0.1:%d", mixed);
    EXPECT_EQ(CurlVia(proxy, origin.Url("/")), "vmess-ok\n200") << core.Log() << peer.Log();
    const std::string body = CurlVia(proxy, origin.Url("/big"));
    EXPECT_TRUE(body == big + "\n200") << body.size() << " bytes\n" << core.Log();
    EXPECT_TRUE(core.WaitLog(Sprintf("127.0.0.1:%d match Match using vm[%s]", origin.Port(), c.name))) << core.Log();
    // A server that speaks first (the request header must go out without client bytes, also
    // with early data), then the upload direction, as large: echoed back whole.
    const int fd = SocksConnect(mixed, echo.Port());
    ASSERT_GE(fd, 0) << core.Log();
    EXPECT_EQ(ReadUpTo(fd, 7), "banner\n") << core.Log();
    EXPECT_TRUE(EchoOver(fd, upload) == upload) << core.Log();
    // Closed from the controller while its reads wait: the client sees the end at once, as a
    // reset (nothing still queued for it is delivered), whatever transport the outbound uses.
    const auto ids = ConnectionIds(controller, {Sprintf("\"sourcePort\":\"%d\"", localPort(fd))});
    ASSERT_EQ(ids.size(), 1u) << HttpCall(controller, "GET", "/connections").body;
    EXPECT_EQ(HttpCall(controller, "DELETE", "/connections/" + ids[0]).status, 204u);
    const auto rest = testing_support::ReadToEnd(fd);
    const int err = errno;
    EXPECT_TRUE(!rest && err == ECONNRESET) << (rest ? "ended in order" : std::strerror(err)) << core.Log();
    ::close(fd);
  }
  EXPECT_EQ(origin.Hits("/"), static_cast<int>(std::size(cases)));
  // The early case's request header rode in the upgrade request.
  const auto upgrades = earlyWs.Requests();
  ASSERT_EQ(upgrades.size(), 3u);  // two curls and the echo
  for (const auto& u : upgrades) {
    EXPECT_EQ(u.Target, "/ws");
    EXPECT_GT(u.Headers.count("sec-websocket-protocol"), 0u);
  }
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.Wait(2s), 0) << core.Log();
}

// DNS over the mixed port's SOCKS5 UDP, carried in VMess to v2ray and on to dnsmasq: dig behind
// an independent SOCKS5 client (v2ray's dokodemo-door with a SOCKS outbound), and two questions
// from one client socket, which share one session of the tunnel's NAT table.
TEST_F(VmessAcceptance, DNSOverSocksUDPThroughVmess) {
  testing_support::Dnsmasq dns({"--address=/a.test/10.1.2.3", "--address=/b.test/10.1.2.4"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  const uint16_t vmessPort = testing_support::FreePort();
  testing_support::V2Ray server(
      Sprintf(
          R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": %d, "protocol": "vmess",)"
          R"( "settings": {"clients": [{"id": "%s", "alterId": 0}]}}], "outbounds": [{"protocol": "freedom"}]})",
          vmessPort, kVmessTestUUID),
      {vmessPort});
  ASSERT_TRUE(server.Ready()) << server.Log();
  const uint16_t mixed = testing_support::FreePort(), controller = testing_support::FreePort();
  CoreRunner core(kRunner, dir_,
                  ProfileHead(mixed, controller) + "proxies:\n" +
                      vmessProxy("plain", vmessPort, "alterId: 0, cipher: auto, udp: true") +
                      vmessProxy("xudp", vmessPort, "alterId: 0, cipher: auto, udp: true, packet-encoding: xudp") +
                      "proxy-groups:\n  - {name: vm, type: select, proxies: [plain, xudp]}\nrules:\n  - MATCH,vm\n");
  ASSERT_TRUE(CoreRunning(core, controller));
  const uint16_t doko = testing_support::FreePort(true);
  testing_support::V2Ray client(
      Sprintf(
          R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": %d,)"
          R"( "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": %d, "network": "udp"}}],)"
          R"( "outbounds": [{"protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": %d}]}}]})",
          doko, dns.Port(), mixed),
      {});
  ASSERT_TRUE(client.Ready()) << client.Log();

  // Our own SOCKS5 client for the one-socket check.
  core::adapter::outbound::Socks5Option o;
  o.Name = "to-mixed";
  o.Server = "127.0.0.1";
  o.Port = mixed;
  o.UDP = true;
  auto local = *core::adapter::outbound::NewSocks5(o);
  const auto dnsAddr = *core::common::net::ParseAddrPort(dns.Server());
  const std::string toDns = Sprintf("\"destinationPort\":\"%d\"", dns.Port());

  for (const std::string member : {"plain", "xudp"}) {
    SCOPED_TRACE(member);
    const auto put = HttpCall(controller, "PUT", "/proxies/vm", {}, Sprintf(R"({"name":"%s"})", member));
    ASSERT_EQ(put.status, 204u) << put.body;
    // dokodemo-door's UDP is up once a question comes back; the first may race its start.
    std::string answer;
    for (int i = 0; i < 3 && answer != "10.1.2.3\n"; ++i) answer = DigAt(doko, "a.test");
    EXPECT_EQ(answer, "10.1.2.3\n") << core.Log() << client.Log();

    auto pc = core::common::task::RunSync(local->ListenPacketContext(
        core::common::task::Context::Background(), testing_support::UdpMeta("127.0.0.1", dns.Port()), {}));
    ASSERT_TRUE(pc) << pc.error().Message();
    const auto from = (*pc)->LocalAddr().ip;
    ASSERT_TRUE(from);
    const std::vector<std::string> session = {"\"network\":\"udp\"", Sprintf("\"sourcePort\":\"%d\"", from->port),
                                              toDns, Sprintf("\"chains\":[\"%s\",\"vm\"]", member)};
    for (const auto& [name, ip] : {std::pair{"a.test", 3}, std::pair{"b.test", 4}}) {
      auto r = testing_support::Exchange(**pc, testing_support::DNSQuery(name, 0x5150), dnsAddr);
      ASSERT_TRUE(r) << name << ": " << r.error().Message() << core.Log();
      ASSERT_GE(r->first.size(), 4u);
      EXPECT_EQ(r->first.back(), ip) << name;
    }
    // Both questions went out on one session of the NAT table: one UDP connection, not two.
    EXPECT_EQ(connectionsWith(controller, session), 1) << HttpCall(controller, "GET", "/connections").body;
    (void)(*pc)->Close();
  }
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.Wait(2s), 0) << core.Log();
}

// Our VMess inbound serving v2ray as its client, with and without Mux.Cool: TCP to a local
// server and UDP to dnsmasq reach the tunnel under the listener's inbound name.
TEST_F(VmessAcceptance, V2RayClientThroughOurInbound) {
  testing_support::HttpServer origin;
  origin.Route("/", 200, "served-by-us");
  testing_support::EchoServer echo;
  auto counter = countingServer();
  testing_support::Dnsmasq dns({"--address=/in.test/10.9.8.7"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  const uint16_t mixed = testing_support::FreePort(), controller = testing_support::FreePort(),
                 named = testing_support::FreePort(), legacyKey = testing_support::FreePort();
  CoreRunner core(kRunner, dir_,
                  ProfileHead(mixed, controller) + Sprintf("vmess-config: vmess://keyuser:%s@127.0.0.1:%d\n"
                                                           "listeners:\n"
                                                           "  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: %d,"
                                                           " users: [{username: u1, uuid: %s, alterId: 0}]}\n"
                                                           "rules:\n  - MATCH,DIRECT\n",
                                                           kVmessTestUUID, legacyKey, named, kVmessTestUUID));
  ASSERT_TRUE(CoreRunning(core, controller));
  ASSERT_TRUE(testing_support::WaitForPort(named)) << core.Log();
  ASSERT_TRUE(testing_support::WaitForPort(legacyKey)) << core.Log();

  struct Case {
    std::string tag;
    uint16_t port;
    int alterId;  // of the client: above 0 it sends the legacy request header
    bool mux;
    std::string inName;
  };
  const Case cases[] = {
      {"named", named, 0, false, "vm-in"},
      {"named-mux", named, 0, true, "vm-in"},
      {"key", legacyKey, 0, false, "DEFAULT-VMESS"},
      {"key-legacy", legacyKey, 1, false, "DEFAULT-VMESS"},
      {"key-mux", legacyKey, 1, true, "DEFAULT-VMESS"},
  };
  // One v2ray client: per case a SOCKS inbound (UDP on) and a UDP dokodemo-door to dnsmasq,
  // routed to that case's VMess outbound.
  std::string inbounds, outbounds, rules;
  std::vector<uint16_t> socksPorts, digPorts;
  for (const auto& c : cases) {
    socksPorts.push_back(testing_support::FreePort());
    digPorts.push_back(testing_support::FreePort(true));
    inbounds += Sprintf(
        R"(%s{"tag": "s-%s", "listen": "127.0.0.1", "port": %d, "protocol": "socks", "settings": {"udp": true, "ip": "127.0.0.1"}},)"
        R"( {"tag": "d-%s", "listen": "127.0.0.1", "port": %d, "protocol": "dokodemo-door",)"
        R"( "settings": {"address": "127.0.0.1", "port": %d, "network": "udp"}})",
        inbounds.empty() ? "" : ", ", c.tag, socksPorts.back(), c.tag, digPorts.back(), dns.Port());
    outbounds += Sprintf(
        R"(%s{"tag": "o-%s", "protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": %d,)"
        R"( "users": [{"id": "%s", "alterId": %d, "security": "auto"}]}]}, "mux": {"enabled": %s, "concurrency": 8}})",
        outbounds.empty() ? "" : ", ", c.tag, c.port, kVmessTestUUID, c.alterId, c.mux ? "true" : "false");
    rules += Sprintf(R"(%s{"type": "field", "inboundTag": ["s-%s", "d-%s"], "outboundTag": "o-%s"})",
                     rules.empty() ? "" : ", ", c.tag, c.tag, c.tag);
  }
  testing_support::V2Ray client(Sprintf(R"({"log": {"loglevel": "warning"}, "inbounds": [%s], "outbounds": [%s],)"
                                        R"( "routing": {"rules": [%s]}})",
                                        inbounds, outbounds, rules),
                                socksPorts);
  ASSERT_TRUE(client.Ready()) << client.Log();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(CurlVia(Sprintf("socks5h://127.0.0.1:%d", socksPorts[i]), origin.Url("/")), "served-by-us\n200")
        << core.Log() << client.Log();

    // Two connections open at once (with Mux.Cool, two sessions of one VMess stream), each
    // carrying a large echo; the controller shows where they came in.
    const int a = SocksConnect(socksPorts[i], echo.Port()), b = SocksConnect(socksPorts[i], echo.Port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::string big(100000, 'a'), other(70000, 'b');
    EXPECT_TRUE(EchoOver(a, big) == big) << core.Log();
    EXPECT_TRUE(EchoOver(b, other) == other) << core.Log();
    EXPECT_EQ(EchoOver(a, "again-" + c.tag), "again-" + c.tag) << core.Log();
    // (the case before may still be leaving the table)
    EXPECT_TRUE(waitConnections(controller,
                                {Sprintf("\"destinationPort\":\"%d\"", echo.Port()),
                                 Sprintf("\"inboundName\":\"%s\"", c.inName), "\"type\":\"Vmess\""},
                                2))
        << HttpCall(controller, "GET", "/connections").body;
    ::close(a);
    ::close(b);
    // A half-close travels as VMess's end of stream (Mux.Cool has no half-close: its End frame
    // ends the session both ways).
    if (!c.mux) {
      const int counted = SocksConnect(socksPorts[i], counter.Port());
      ASSERT_GE(counted, 0);
      EXPECT_EQ(halfClose(counted, 30000), "got 30000") << core.Log();
      ::close(counted);
    }

    std::string answer;
    for (int n = 0; n < 3 && answer != "10.9.8.7\n"; ++n) answer = DigAt(digPorts[i], "in.test");
    EXPECT_EQ(answer, "10.9.8.7\n") << core.Log() << client.Log();
  }
  EXPECT_EQ(origin.Hits("/"), static_cast<int>(std::size(cases)));
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.Wait(2s), 0) << core.Log();
}

// Our client against our own server in one core (the VMess inbound's traffic goes out DIRECT),
// for what v2ray 4.34 cannot check: a half-closed TCP connection, and the UDP encodings in which
// each datagram carries its own destination (XUDP, packet-address), so that one client socket
// reaches two DNS servers over one session.
TEST_F(VmessAcceptance, OurClientToOurServer) {
  testing_support::Dnsmasq first({"--address=/a.test/10.1.2.3"}), second({"--address=/a.test/10.4.5.6"});
  ASSERT_TRUE(first.Ready()) << first.Log();
  ASSERT_TRUE(second.Ready()) << second.Log();
  testing_support::HttpServer origin;
  origin.Route("/", 200, "self-ok");
  auto counter = countingServer();
  const uint16_t mixed = testing_support::FreePort(), controller = testing_support::FreePort(),
                 inbound = testing_support::FreePort();
  CoreRunner core(kRunner, dir_,
                  ProfileHead(mixed, controller) +
                      Sprintf("listeners:\n  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: %d,"
                              " users: [{username: u1, uuid: %s, alterId: 0}]}\n",
                              inbound, kVmessTestUUID) +
                      "proxies:\n" + vmessProxy("xudp", inbound, "alterId: 0, cipher: auto, udp: true, xudp: true") +
                      vmessProxy("packet", inbound, "alterId: 0, cipher: auto, udp: true, packet-addr: true") +
                      "proxy-groups:\n  - {name: vm, type: select, proxies: [xudp, packet]}\n" +
                      Sprintf("rules:\n  - IN-PORT,%d,DIRECT\n  - MATCH,vm\n", inbound));
  ASSERT_TRUE(CoreRunning(core, controller));
  ASSERT_TRUE(testing_support::WaitForPort(inbound)) << core.Log();

  core::adapter::outbound::Socks5Option o;
  o.Name = "to-mixed";
  o.Server = "127.0.0.1";
  o.Port = mixed;
  o.UDP = true;
  auto local = *core::adapter::outbound::NewSocks5(o);
  const auto one = *core::common::net::ParseAddrPort(first.Server());
  const auto two = *core::common::net::ParseAddrPort(second.Server());
  for (const std::string member : {"xudp", "packet"}) {
    SCOPED_TRACE(member);
    const auto put = HttpCall(controller, "PUT", "/proxies/vm", {}, Sprintf(R"({"name":"%s"})", member));
    ASSERT_EQ(put.status, 204u) << put.body;
    EXPECT_EQ(CurlVia(Sprintf("socks5h://127.0.0.1:%d", mixed), origin.Url("/")), "self-ok\n200") << core.Log();
    // v2ray 4.34 ends both ways at a client's half-close; our client and server carry it.
    const int counted = SocksConnect(mixed, counter.Port());
    ASSERT_GE(counted, 0);
    EXPECT_EQ(halfClose(counted, 40000), "got 40000") << core.Log();
    ::close(counted);

    auto pc = core::common::task::RunSync(local->ListenPacketContext(
        core::common::task::Context::Background(), testing_support::UdpMeta("127.0.0.1", first.Port()), {}));
    ASSERT_TRUE(pc) << pc.error().Message();
    const auto from = (*pc)->LocalAddr().ip;
    ASSERT_TRUE(from);
    const std::vector<std::string> session = {"\"network\":\"udp\"", Sprintf("\"sourcePort\":\"%d\"", from->port),
                                              Sprintf("\"chains\":[\"%s\",\"vm\"]", member)};
    for (const auto& [to, ip] : {std::pair{one, 3}, std::pair{two, 6}, std::pair{one, 3}}) {
      auto r = testing_support::Exchange(**pc, testing_support::DNSQuery("a.test", 0x7070), to);
      ASSERT_TRUE(r) << to.String() << ": " << r.error().Message() << core.Log();
      EXPECT_EQ(r->second, to);
      ASSERT_GE(r->first.size(), 4u);
      EXPECT_EQ(r->first.back(), ip) << to.String();
    }
    EXPECT_EQ(connectionsWith(controller, session), 1) << HttpCall(controller, "GET", "/connections").body;
    (void)(*pc)->Close();
  }
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.Wait(2s), 0) << core.Log();
}

}  // namespace
