// The stream contract (testing/conn_contract.hpp) for the TLS client, over a pipe to an
// asio::ssl server, under both versions and under a browser hello profile.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include "core/common/net/cert.hpp"
#include "core/common/net/pipe.hpp"
#include "core/common/task/event.hpp"
#include "core/component/tls/conn.hpp"
#include "core/component/tls/fingerprint.hpp"
#include "testing/asio_conn.hpp"
#include "testing/conn_contract.hpp"

namespace core::component::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using ServerConn = testing_support::TlsServerConn;

using testing_support::ConnCase;
using testing_support::ConnContract;

const bool linked = testing_support::LinkConnContract();

// Built on first use and never deleted, so the one context outlives the connections made from it.
ssl::context& serverContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_server);
    auto cert = common::net::ParseCert("", "");
    EXPECT_TRUE(cert && cert->Use(*c));
    return c;
  }();
  return *ctx;
}

// The client made by makeClient over one end, the server over the other, handshaken.
template <class MakeClient>
testing_support::ConnPair tlsPair(MakeClient makeClient) {
  auto [near, far, link] = testing_support::SplitPipe();
  TlsConnPtr client = makeClient(near);
  auto server = ServerConn::Make(far, serverContext());
  auto served = std::make_shared<Status>();
  // The server side has to be running before RunSync blocks this thread: each side of the
  // handshake needs the other's messages to go on.
  common::task::Event accepted = testing_support::ServeTlsHandshake(server, served);
  auto st = common::task::RunSync(client->Handshake(Context::Background()));
  EXPECT_TRUE(st) << st.error().Message();
  // The server task writes its result through served, so it is read only after the event has
  // fired.
  accepted.WaitBlocking();
  EXPECT_TRUE(*served) << served->error().Message();
  return {client, server, link};
}

// The version cap is what separates the first two cases: Tls13 passes 0 and Tls12 passes 0x0303.
Config clientConfig(uint16_t maxVersion) {
  Config cfg;
  cfg.ServerName = "vorla.test";
  // The handshake then does not depend on the roots knowing the server's certificate.
  cfg.InsecureSkipVerify = true;
  cfg.MaxVersion = maxVersion;
  return cfg;
}

// Each case holds a function, not a connection, so a call to it yields a fresh pair that has
// already finished its handshake.
INSTANTIATE_TEST_SUITE_P(
    Tls, ConnContract,
    ::testing::Values(
        ConnCase{"Tls13", [] { return tlsPair([](net::ConnPtr c) { return *Client(c, clientConfig(0)); }); }, true},
        ConnCase{"Tls12", [] { return tlsPair([](net::ConnPtr c) { return *Client(c, clientConfig(0x0303)); }); },
                 true},
        ConnCase{"ChromeHello",
                 [] {
                   // The explicit return type converts the UConnPtr to the base pointer that
                   // tlsPair keeps.
                   return tlsPair(
                       [](net::ConnPtr c) -> TlsConnPtr { return *UClient(c, clientConfig(0), HelloChrome_106); });
                 },
                 true}),
    testing_support::CaseName);

}  // namespace
}  // namespace core::component::tls
