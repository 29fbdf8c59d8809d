// Hysteria as a user meets it: the core started from a profile by the runner, with a `type:
// hysteria` proxy to the Hysteria server of testing/ (obfuscated, authenticated), driven with
// curl through the mixed port and with DNS over its SOCKS5 UDP whose answer needs fragments; a
// refused authentication, and port hopping over the server's range on one connection.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/core_runner.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/http_server.hpp"
#include "testing/hysteria_server.hpp"
#include "testing/testing.hpp"
#include "testing/udp_exchange.hpp"

namespace {

using core::common::format::Sprintf;
using testing_support::CoreRunner;
using testing_support::CoreRunning;
using testing_support::CurlVia;
using testing_support::FreePort;
using testing_support::ProfileHead;
using namespace std::chrono_literals;

constexpr const char* kRunner = VORLA_RUNNER_PATH;

std::string patterned(size_t size) {
  std::string s(size, ' ');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1024) % 26);
  return s;
}

// A TXT question with EDNS room for a large answer.
std::vector<uint8_t> txtQuery(const std::string& name, uint16_t id) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
  size_t start = 0;
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 16, 0, 1});                          // TXT, IN
  q.insert(q.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});  // OPT: 4096 bytes
  return q;
}

class HysteriaAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::RequireCurlAndDig());
    auto c = testing_support::MakeCertificate(dir_, "hy.test");
    ASSERT_TRUE(c) << "the openssl tool (package openssl) made no certificate";
    cert_ = *c;
    origin_.Route("/big", 200, big_);
  }
  void startServer(testing_support::HysteriaServerOption o) {
    o.Auth = {"s3cret"};
    o.Obfs = "ob";
    server_ = std::make_unique<testing_support::HysteriaServer>(cert_, std::move(o));
    ASSERT_TRUE(server_->Ready());
  }
  // The profile of one hysteria proxy to the server, every request through it.
  std::string profile(uint16_t mixed, uint16_t controller, const std::string& extra) const {
    return ProfileHead(mixed, controller) +
           Sprintf(
               "proxies:\n  - {name: hy, type: hysteria, server: 127.0.0.1, port: %d, auth-str: s3cret,"
               " obfs: ob, up: '50 Mbps', down: 100, sni: hy.test, ca: '%s'%s}\nrules:\n  - MATCH,hy\n",
               server_->Port(), cert_.CertFile, extra);
  }
  ::testing::AssertionResult bigVia(const std::string& proxy) const {
    const std::string body = CurlVia(proxy, origin_.Url("/big"));
    if (body == big_ + "\n200") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << body.size() << " bytes of " << big_.size() << ": " << body.substr(0, 200);
  }
  static void stop(CoreRunner& core) {
    ASSERT_TRUE(core.Signal(SIGTERM));
    EXPECT_EQ(core.Wait(5s), 0) << core.Log();
  }

  testing_support::TempDir dir_;
  testing_support::Certificate cert_;
  const std::string big_ = patterned(300000);
  testing_support::HttpServer origin_;
  std::unique_ptr<testing_support::HysteriaServer> server_;
};

TEST_F(HysteriaAcceptance, CurlAndFragmentedDNSThroughTheProxy) {
  startServer({});
  std::string txt;
  for (int i = 0; i < 6; ++i) txt += Sprintf(",\"%s\"", std::string(250, static_cast<char>('a' + i)));
  testing_support::Dnsmasq dns({"--txt-record=big.test" + txt, "--edns-packet-max=4096"});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  const uint16_t mixed = FreePort(), controller = FreePort();
  CoreRunner core(kRunner, dir_, profile(mixed, controller, ""));
  ASSERT_TRUE(CoreRunning(core, controller));

  EXPECT_TRUE(bigVia(Sprintf("http://127.0.0.1:%d", mixed))) << core.Log();
  EXPECT_TRUE(bigVia(Sprintf("socks5h://127.0.0.1:%d", mixed))) << core.Log();
  EXPECT_TRUE(core.WaitLog(Sprintf("127.0.0.1:%d match Match using hy", origin_.Port()))) << core.Log();
  EXPECT_EQ(server_->Connections(), 1);  // both on the one QUIC connection

  auto pc = testing_support::Socks5Associate(mixed, "127.0.0.1", dns.Port());
  ASSERT_TRUE(pc) << pc.error().Message();
  const auto to = *core::common::net::ParseAddrPort(dns.Server());
  auto r = testing_support::Exchange(**pc, txtQuery("big.test", 0x4848), to);
  ASSERT_TRUE(r) << r.error().Message() << core.Log();
  ASSERT_GT(r->first.size(), 1500u) << dns.Log();
  EXPECT_EQ(r->first[0], 0x48);
  EXPECT_EQ(r->first[1], 0x48);
  const std::string answer(r->first.begin(), r->first.end());
  EXPECT_NE(answer.find(std::string(250, 'f')), std::string::npos);
  EXPECT_GE(server_->FragmentedOut(), 1);  // the answer did not fit one QUIC datagram
  (void)(*pc)->Close();
  EXPECT_EQ(core.Log().find("s3cret"), std::string::npos);
  stop(core);
}

TEST_F(HysteriaAcceptance, RefusedAuthenticationIsTheDialError) {
  startServer({.RefuseMessage = "go away"});
  const uint16_t mixed = FreePort(), controller = FreePort();
  std::string p = profile(mixed, controller, "");
  p.replace(p.find("auth-str: s3cret"), 16, "auth-str: wrong");
  CoreRunner core(kRunner, dir_, p);
  ASSERT_TRUE(CoreRunning(core, controller));
  const std::string body = CurlVia(Sprintf("http://127.0.0.1:%d", mixed), origin_.Url("/big"));
  EXPECT_NE(body, big_ + "\n200");
  EXPECT_TRUE(core.WaitLog("auth error: go away")) << core.Log();
  for (int i = 0; i < 500 && server_->CloseCodes().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(server_->CloseCodes().empty());
  EXPECT_EQ(server_->CloseCodes().front(), 2u);
  EXPECT_EQ(origin_.Hits("/big"), 0);
  stop(core);
}

TEST_F(HysteriaAcceptance, PortHoppingMovesAndKeepsTheConnection) {
  startServer({.Ports = 4});
  const uint16_t mixed = FreePort(), controller = FreePort();
  CoreRunner core(kRunner, dir_, profile(mixed, controller, ", ports: '" + server_->PortList() + "', hop-interval: 1"));
  ASSERT_TRUE(CoreRunning(core, controller));
  // A request every half second until the hops have used two ports of the range (a hop may
  // pick the port in use again), within a generous limit.
  for (int i = 0; i < 60 && (i < 6 || server_->PortsUsed().size() < 2); ++i) {
    ASSERT_TRUE(bigVia(Sprintf("http://127.0.0.1:%d", mixed))) << i << core.Log();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GE(server_->PortsUsed().size(), 2u);
  EXPECT_EQ(server_->Connections(), 1);
  stop(core);
}

}  // namespace
