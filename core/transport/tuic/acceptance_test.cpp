// TUIC as a user meets it: two cores started from profiles by the runner, A with a TUIC server
// (the tuic-server key and a named listener), B with tuic proxies to it; curl and our SOCKS5
// client through B's mixed port, dnsmasq behind A for UDP in both relay modes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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
#include "testing/testing.hpp"
#include "testing/tls_server.hpp"
#include "testing/udp_exchange.hpp"

namespace {

using core::common::format::Sprintf;
using testing_support::ConnectionIds;
using testing_support::CoreRunner;
using testing_support::CoreRunning;
using testing_support::CurlVia;
using testing_support::FreePort;
using testing_support::HttpCall;
using testing_support::ProfileHead;
using namespace std::chrono_literals;

constexpr const char* kRunner = VORLA_RUNNER_PATH;
constexpr const char* kToken = "t0ken with space";

// The A record for name asked of dns through the SOCKS5 UDP of B's mixed port.
std::string dnsVia(uint16_t mixed, const testing_support::Dnsmasq& dns, const std::string& name) {
  auto pc = testing_support::Socks5Associate(mixed, "127.0.0.1", dns.Port());
  if (!pc) return pc.error().Message();
  const auto to = *core::common::net::ParseAddrPort(dns.Server());
  const auto r = testing_support::Exchange(**pc, testing_support::DNSQuery(name, 0x5454), to);
  (void)(*pc)->Close();
  if (!r) return "no answer: " + r.error().Message();
  if (r->first.size() < 4) return "short answer";
  const auto* a = r->first.data() + r->first.size() - 4;
  return Sprintf("%d.%d.%d.%d", int(a[0]), int(a[1]), int(a[2]), int(a[3]));
}

// Waits until the controller lists a connection holding every text.
bool waitConnection(uint16_t controller, const std::vector<std::string>& texts) {
  for (int i = 0; i < 100; ++i) {
    if (!ConnectionIds(controller, texts).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class TuicAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::RequireCurlAndDig());
    ASSERT_TRUE(dns_.Ready()) << dns_.Log();
    auto cert = testing_support::MakeCertificate(certDir_, "tuic.test");
    ASSERT_TRUE(cert) << "the openssl tool (package openssl) made no certificate";
    cert_ = *cert;
    origin_.Route("/", 200, "served-by-origin");
  }
  // Core A: the tuic-server key and a named TUIC listener, out DIRECT.
  std::string serverProfile() const {
    return ProfileHead(mixedA_, controllerA_) +
           Sprintf(
               "tuic-server:\n  enable: true\n  listen: 127.0.0.1:%d\n  token: ['%s']\n"
               "  certificate: %s\n  private-key: %s\n  authentication-timeout: 3000\n"
               "listeners:\n  - {name: tuic-in, type: tuic, listen: 127.0.0.1, port: %d, token: ['%s'],"
               " certificate: %s, private-key: %s, authentication-timeout: 3000}\n"
               "rules:\n  - MATCH,DIRECT\n",
               tuicPort_, kToken, cert_.CertFile, cert_.KeyFile, namedPort_, kToken, cert_.CertFile, cert_.KeyFile);
  }
  // A proxy entry of B towards port of A.
  std::string proxy(const std::string& name, uint16_t port, const std::string& extra) const {
    return Sprintf("  - {name: %s, type: tuic, server: 127.0.0.1, port: %d, token: '%s', sni: tuic.test, ca: %s%s}\n",
                   name, port, kToken, cert_.CertFile, extra);
  }
  static std::string clientProfile(uint16_t mixed, uint16_t controller, const std::string& proxies,
                                   const std::string& use) {
    std::string head = ProfileHead(mixed, controller);
    head.replace(head.find("log-level: info"), 15, "log-level: debug");
    return head + "proxies:\n" + proxies + "rules:\n  - MATCH," + use + "\n";
  }
  static void stop(CoreRunner& core) {
    ASSERT_TRUE(core.Signal(SIGTERM));
    EXPECT_EQ(core.Wait(5s), 0) << core.Log();
  }

  testing_support::TempDir certDir_, dirA_, dirB_;
  testing_support::Certificate cert_;
  testing_support::HttpServer origin_;
  testing_support::Dnsmasq dns_{{"--address=/a.test/10.1.2.3"}};
  const uint16_t mixedA_ = FreePort(), controllerA_ = FreePort(), tuicPort_ = FreePort(true),
                 namedPort_ = FreePort(true);
};

// TCP through each of A's inbounds, named in A's log and connections; DNS over UDP in both
// relay modes; tokens kept out of logs and controller replies; the server moved by a PATCH.
TEST_F(TuicAcceptance, CurlAndDnsThroughTwoCores) {
  CoreRunner a(kRunner, dirA_, serverProfile());
  ASSERT_TRUE(CoreRunning(a, controllerA_));
  ASSERT_TRUE(a.WaitLog(Sprintf("Tuic proxy listening at: 127.0.0.1:%d", tuicPort_))) << a.Log();
  ASSERT_TRUE(a.WaitLog(Sprintf("127.0.0.1:%d", namedPort_))) << a.Log();

  testing_support::EchoServer echo;
  const uint16_t mixedB = FreePort(), controllerB = FreePort();
  CoreRunner b(kRunner, dirB_,
               clientProfile(mixedB, controllerB,
                             proxy("native", tuicPort_, "") + proxy("quic", tuicPort_, ", udp-relay-mode: quic") +
                                 proxy("named", namedPort_, ", congestion-controller: bbr"),
                             "native"));
  ASSERT_TRUE(CoreRunning(b, controllerB));

  struct Case {
    std::string proxy, inName;
  };
  for (const auto& c : {Case{"native", "DEFAULT-TUIC"}, Case{"quic", "DEFAULT-TUIC"}, Case{"named", "tuic-in"}}) {
    SCOPED_TRACE(c.proxy);
    ASSERT_EQ(HttpCall(controllerB, "PUT", "/proxies/GLOBAL", {}, Sprintf(R"({"name":"%s"})", c.proxy)).status, 204u);
    ASSERT_EQ(HttpCall(controllerB, "PATCH", "/configs", {}, R"({"mode":"global"})").status, 204u);
    EXPECT_EQ(CurlVia(Sprintf("socks5h://127.0.0.1:%d", mixedB), origin_.Url("/")), "served-by-origin\n200")
        << b.Log() << a.Log();
    EXPECT_EQ(CurlVia(Sprintf("http://127.0.0.1:%d", mixedB), origin_.Url("/")), "served-by-origin\n200")
        << b.Log() << a.Log();
    // A long-lived connection shows at A as coming in through its TUIC inbound.
    const int fd = testing_support::SocksConnect(mixedB, echo.Port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testing_support::EchoOver(fd, "hello-" + c.proxy), "hello-" + c.proxy) << b.Log() << a.Log();
    EXPECT_TRUE(waitConnection(controllerA_, {Sprintf("\"destinationPort\":\"%d\"", echo.Port()),
                                              Sprintf("\"inboundName\":\"%s\"", c.inName), "\"type\":\"Tuic\""}))
        << HttpCall(controllerA_, "GET", "/connections").body;
    ::close(fd);
    EXPECT_EQ(dnsVia(mixedB, dns_, "a.test"), "10.1.2.3") << b.Log() << a.Log();
  }
  EXPECT_TRUE(a.WaitLog(Sprintf("127.0.0.1:%d match Match using DIRECT", origin_.Port()))) << a.Log();

  // Neither core shows the token, in its log or through its controller.
  for (uint16_t ctl : {controllerA_, controllerB}) {
    const std::string shown = HttpCall(ctl, "GET", "/configs").body + HttpCall(ctl, "GET", "/proxies").body +
                              HttpCall(ctl, "GET", "/connections").body;
    EXPECT_EQ(shown.find(kToken), std::string::npos) << shown;
  }
  EXPECT_EQ(a.Log().find(kToken), std::string::npos) << a.Log();
  EXPECT_EQ(b.Log().find(kToken), std::string::npos) << b.Log();

  // A PATCH moves the server: the listener is made anew on the new port.
  const uint16_t moved = FreePort(true);
  EXPECT_EQ(HttpCall(controllerA_, "PATCH", "/configs", {},
                     Sprintf(R"({"tuic-server":{"enable":true,"listen":"127.0.0.1:%d","token":["%s"],)"
                             R"("certificate":"%s","private-key":"%s","authentication-timeout":3000}})",
                             moved, kToken, cert_.CertFile, cert_.KeyFile))
                .status,
            204u);
  EXPECT_TRUE(a.WaitLog(Sprintf("Tuic proxy listening at: 127.0.0.1:%d", moved))) << a.Log();
  EXPECT_NE(HttpCall(controllerA_, "GET", "/configs").body.find(Sprintf("127.0.0.1:%d", moved)), std::string::npos);
  stop(b);
  stop(a);
}

// A wrong token: A closes the connection with the authentication-failure code, which B reports.
// With reduce-rtt, B's second QUIC connection (after the profile is applied again) sends its
// request in 0-RTT.
TEST_F(TuicAcceptance, WrongTokenIsRefusedAndReduceRttGoesEarly) {
  CoreRunner a(kRunner, dirA_, serverProfile());
  ASSERT_TRUE(CoreRunning(a, controllerA_));
  ASSERT_TRUE(a.WaitLog(Sprintf("Tuic proxy listening at: 127.0.0.1:%d", tuicPort_))) << a.Log();

  const uint16_t mixedB = FreePort(), controllerB = FreePort();
  std::string proxies = proxy("early", tuicPort_, ", reduce-rtt: true");
  proxies +=
      Sprintf("  - {name: wrong, type: tuic, server: 127.0.0.1, port: %d, token: nope, sni: tuic.test, ca: %s}\n",
              tuicPort_, cert_.CertFile);
  CoreRunner b(kRunner, dirB_, clientProfile(mixedB, controllerB, proxies, "early"));
  ASSERT_TRUE(CoreRunning(b, controllerB));

  EXPECT_EQ(CurlVia(Sprintf("socks5h://127.0.0.1:%d", mixedB), origin_.Url("/")), "served-by-origin\n200") << b.Log();
  EXPECT_EQ(b.Log().find("dialed with 0-RTT"), std::string::npos) << b.Log();
  // The profile applied again makes new proxies: their first connection resumes A's session.
  ASSERT_TRUE(b.Signal(SIGHUP));
  ASSERT_TRUE(b.WaitLog("[Runner] reloaded")) << b.Log();
  EXPECT_EQ(CurlVia(Sprintf("socks5h://127.0.0.1:%d", mixedB), origin_.Url("/")), "served-by-origin\n200") << b.Log();
  EXPECT_TRUE(b.WaitLog(Sprintf("[TUIC] 127.0.0.1:%d dialed with 0-RTT", tuicPort_))) << b.Log();

  ASSERT_EQ(HttpCall(controllerB, "PUT", "/proxies/GLOBAL", {}, R"({"name":"wrong"})").status, 204u);
  ASSERT_EQ(HttpCall(controllerB, "PATCH", "/configs", {}, R"({"mode":"global"})").status, 204u);
  EXPECT_EQ(CurlVia(Sprintf("socks5h://127.0.0.1:%d", mixedB), origin_.Url("/")), "\n000") << b.Log();
  EXPECT_TRUE(b.WaitLog("closed by peer: application error 0xfffffff1")) << b.Log();
  EXPECT_EQ(origin_.Hits("/"), 2);
  stop(b);
  stop(a);
}

}  // namespace
