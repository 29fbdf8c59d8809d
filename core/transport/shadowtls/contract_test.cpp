// The stream contract (testing/conn_contract.hpp) for the ShadowTLS client, versions 2 and 3:
// the client over loopback TCP through the server double (testing/shadowtls_server), which
// borrows the handshake of an openssl s_server and then carries the data to a listener of
// this test; the far end of the pair is the connection that listener accepted.
#include <gtest/gtest.h>

#include "core/common/net/tcp.hpp"
#include "core/transport/shadowtls/shadowtls.hpp"
#include "testing/conn_contract.hpp"
#include "testing/held_conn.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/shadowtls_server.hpp"
#include "testing/testing.hpp"

namespace core::transport::shadowtls {
namespace {

using common::task::RunSync;
using testing_support::ConnCase;
using testing_support::ConnContract;
using namespace std::chrono_literals;

const bool linked = testing_support::LinkConnContract();

// The camouflage server, the double and the data listener, alive while either end is.
struct Servers {
  testing_support::TempDir dir;
  std::unique_ptr<testing_support::Peer> camouflage;
  std::unique_ptr<testing_support::ShadowTLSServer> relay;
  std::unique_ptr<net::TcpListener> data;
  ~Servers() {
    if (data) (void)data->Close();
  }
};

std::pair<net::ConnPtr, net::ConnPtr> shadowTLSPair(int version) {
  auto s = std::make_shared<Servers>();
  const auto cert = testing_support::MakeSelfSigned(s->dir);
  const uint16_t xPort = testing_support::FreePort();
  s->camouflage = std::make_unique<testing_support::Peer>(
      std::vector<std::string>{"openssl", "s_server", "-accept", std::to_string(xPort), "-cert", cert.cert, "-key",
                               cert.key, "-tls1_3", "-num_tickets", "0", "-WWW", "-quiet"});
  EXPECT_TRUE(testing_support::WaitForPort(xPort)) << "openssl s_server (package openssl) did not start";
  auto l = net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0});
  EXPECT_TRUE(l) << l.error().Message();
  s->data = std::move(*l);
  s->relay =
      std::make_unique<testing_support::ShadowTLSServer>(version, "contract-pw", xPort, s->data->LocalAddr().port);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto tcp = RunSync(net::DialTcp(ctx, net::AddrPort{net::IPv4::loopback(), s->relay->Port()}));
  EXPECT_TRUE(tcp) << tcp.error().Message();
  ShadowTLSOption o{.Password = "contract-pw", .Host = "127.0.0.1", .SkipCertVerify = true, .Version = version};
  auto client = RunSync(NewShadowTLS(ctx, *tcp, o));
  EXPECT_TRUE(client) << client.error().Message();
  // The double reaches the data listener with the client's first data.
  const uint8_t hello = 'h';
  auto w = RunSync((*client)->Write(std::span(&hello, 1)));
  EXPECT_TRUE(w) << w.error().Message();
  auto accepted = RunSync(s->data->Accept());
  EXPECT_TRUE(accepted) << accepted.error().Message();
  uint8_t got = 0;
  auto r = RunSync(net::ReadFull(**accepted, std::span(&got, 1)));
  EXPECT_TRUE(r && got == hello);
  cancel();
  return {testing_support::Holding(*client, s), testing_support::Holding(*accepted, s)};
}

INSTANTIATE_TEST_SUITE_P(ShadowTLS, ConnContract,
                         ::testing::Values(ConnCase{"V2", [] { return shadowTLSPair(2); }},
                                           ConnCase{"V3", [] { return shadowTLSPair(3); }}),
                         testing_support::CaseName);

}  // namespace
}  // namespace core::transport::shadowtls
