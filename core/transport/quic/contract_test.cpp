// The stream contract (testing/conn_contract.hpp) for the streams of the core's QUIC engine:
// a client over loopback UDP and a listener of the same engine, each end of a bidirectional
// stream in turn the one under test.
#include <gtest/gtest.h>

#include "core/common/net/tcp.hpp"
#include "core/transport/quic/conn.hpp"
#include "testing/conn_contract.hpp"
#include "testing/held_conn.hpp"
#include "testing/quic_server.hpp"
#include "testing/testing.hpp"

namespace core::transport::quic {
namespace {

using common::task::RunSync;
using testing_support::ConnCase;
using testing_support::ConnContract;
using namespace std::chrono_literals;

const bool linked = testing_support::LinkConnContract();

// Everything a stream of the pair needs alive: both connections and the listener.
struct Session {
  testing_support::TempDir dir;
  ListenerPtr listener;
  ConnectionPtr client, server;
  ~Session() {
    if (client) (void)client->CloseWithError(0, {});
    if (server) (void)server->CloseWithError(0, {});
    if (listener) (void)listener->Close();
  }
};

// The client's stream first and the server's second, or the other way round.
std::pair<net::ConnPtr, net::ConnPtr> quicPair(bool clientUnderTest) {
  auto session = std::make_shared<Session>();
  auto cert = testing_support::MakeCertificate(session->dir, "quic.test");
  EXPECT_TRUE(cert) << "the openssl tool (package openssl) made no certificate";
  auto sock = net::ListenUdp(net::AddrPort{net::IP(boost::asio::ip::address_v4::loopback()), 0});
  EXPECT_TRUE(sock) << sock.error().Message();
  const net::AddrPort to = *(*sock)->LocalAddr().ip;
  auto l = Listen(*sock, testing_support::QuicServerConfig(*cert, {"contract"}));
  EXPECT_TRUE(l) << l.error().Message();
  session->listener = *l;

  Config cfg;
  cfg.NextProtos = {"contract"};
  cfg.ServerName = "quic.test";
  cfg.InsecureSkipVerify = true;
  cfg.HandshakeTimeout = 10s;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto c = RunSync(Dial(ctx, testing_support::QuicClientSocket(), to, cfg));
  EXPECT_TRUE(c) << c.error().Message();
  session->client = *c;
  auto s = RunSync(session->listener->Accept(ctx));
  EXPECT_TRUE(s) << s.error().Message();
  session->server = *s;

  // A stream is seen by the peer with its first bytes: one byte opens it and is taken there.
  auto opened = RunSync(session->client->OpenStream(ctx));
  EXPECT_TRUE(opened) << opened.error().Message();
  const uint8_t hello = 'h';
  auto w = RunSync((*opened)->Write(std::span(&hello, 1)));
  EXPECT_TRUE(w) << w.error().Message();
  auto accepted = RunSync(session->server->AcceptStream(ctx));
  EXPECT_TRUE(accepted) << accepted.error().Message();
  uint8_t got = 0;
  auto r = RunSync(net::ReadFull(**accepted, std::span(&got, 1)));
  EXPECT_TRUE(r && got == hello);
  cancel();

  net::ConnPtr client = testing_support::Holding(*opened, session);
  net::ConnPtr server = testing_support::Holding(*accepted, session);
  if (clientUnderTest) return {client, server};
  return {server, client};
}

INSTANTIATE_TEST_SUITE_P(Quic, ConnContract,
                         ::testing::Values(ConnCase{"ClientStream", [] { return quicPair(true); }},
                                           ConnCase{"ServerStream", [] { return quicPair(false); }}),
                         testing_support::CaseName);

}  // namespace
}  // namespace core::transport::quic
