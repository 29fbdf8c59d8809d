// The stream contract (testing/conn_contract.hpp) for the Shadowsocks 2022 streams: a method's
// client stream against the 2022 service's decoded stream over a pipe, for each AEAD, with the
// request header sent at the dial and riding the first write.
#include <gtest/gtest.h>

#include <future>

#include "core/common/net/pipe.hpp"
#include "core/transport/shadowsocks/method/method.hpp"
#include "core/transport/shadowsocks/method/service.hpp"
#include "testing/conn_contract.hpp"
#include "testing/held_conn.hpp"

namespace core::transport::shadowsocks {
namespace {

namespace net = common::net;
using common::task::Context;
using common::task::RunSync;
using common::task::Task;
using testing_support::ConnCase;
using testing_support::ConnContract;
using namespace std::chrono_literals;

const bool linked = testing_support::LinkConnContract();

// Hands the decoded stream to the test and holds the request open until the test closes it.
class handOver final : public method::Handler {
 public:
  Task<void> NewConnection(Context, net::ConnPtr conn, net::Addr, socks5::Addr) override {
    auto held = std::make_shared<testing_support::ReleasedOnClose>(std::move(conn));
    accepted.set_value(held);
    (void)co_await held->released.Wait();
  }
  void NewPacket(socks5::Addr, std::shared_ptr<constant::UDPPacket> p) override { p->Drop(); }
  std::promise<net::ConnPtr> accepted;
};

std::pair<net::ConnPtr, net::ConnPtr> ss2022Pair(const std::string& name, const std::string& psk, bool early) {
  auto [near, far] = net::Pipe();
  auto h = std::make_shared<handOver>();
  auto service = method::NewService(name, psk, 300s, 30s, h);
  EXPECT_TRUE(service) << service.error().Message();
  common::task::Spawn([](method::ServicePtr s, net::ConnPtr c) -> Task<void> {
    (void)co_await s->NewConnection(Context::Background(), c, c->RemoteAddr());
  }(*service, far));
  auto m = method::NewMethod(name, psk);
  EXPECT_TRUE(m) << m.error().Message();
  auto dest = *socks5::ParseAddr("example.com:80");
  net::ConnPtr client;
  if (early) {
    client = (*m)->DialEarlyConn(near, dest);
    // The header rides the first write; an empty one sends it alone.
    auto w = RunSync(client->Write({}));
    EXPECT_TRUE(w) << w.error().Message();
  } else {
    auto d = RunSync((*m)->DialConn(near, dest));
    EXPECT_TRUE(d) << d.error().Message();
    client = *d;
  }
  auto served = h->accepted.get_future();
  return {client, served.get()};
}

const char* kPSK16 = "AAECAwQFBgcICQoLDA0ODw==";
const char* kPSK32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

INSTANTIATE_TEST_SUITE_P(
    SS2022, ConnContract,
    ::testing::Values(
        ConnCase{"Aes128Gcm", [] { return ss2022Pair("2022-blake3-aes-128-gcm", kPSK16, false); }, true},
        ConnCase{"Aes256GcmEarly", [] { return ss2022Pair("2022-blake3-aes-256-gcm", kPSK32, true); }, true},
        ConnCase{"Chacha20Poly1305", [] { return ss2022Pair("2022-blake3-chacha20-poly1305", kPSK32, false); }, true}),
    testing_support::CaseName);

}  // namespace
}  // namespace core::transport::shadowsocks
