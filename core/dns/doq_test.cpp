#include "core/dns/doq.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/component/tls/pool.hpp"
#include "core/dns/doh_h3.hpp"
#include "testing/dns_fakes.hpp"
#include "testing/doq_server.hpp"

namespace core::dns {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

// A server certificate for 127.0.0.1, trusted through the core's pool while the test runs.
class DoQTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing_support::MakeCertificate(dir_, "127.0.0.1");
    ASSERT_TRUE(c) << "the openssl tool (package openssl) made no certificate";
    cert_ = *c;
    std::ifstream f(cert_.CertFile);
    std::stringstream ss;
    ss << f.rdbuf();
    ASSERT_TRUE(component::tls::AddCertificate(ss.str()));
  }
  void TearDown() override { component::tls::ResetCertificate(); }

  testing_support::TempDir dir_;
  testing_support::Certificate cert_;
};

Task<Result<Msg>> ask(ClientPtr c, uint16_t id) {
  auto q = testing_support::Query("a.test", 1);
  q.SetId(id);
  co_return co_await c->Exchange(std::move(q));
}

// The query travels with id 0 behind its two-byte length; the answer, read in full even when it
// arrives in pieces, comes back with the caller's id; queries share one connection.
TEST_F(DoQTest, FramesQueriesAndRestoresTheId) {
  testing_support::DoQServer server(cert_, {.Pieces = true});
  ASSERT_TRUE(server.Ready());
  auto clients = Transform({{.Net = "quic", .Addr = server.Addr().String()}}, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]->Address(), server.Addr().String());
  for (uint16_t id : {4660, 7, 4660}) {
    auto r = RunSync(ask(clients[0], id));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Id(), id);
    EXPECT_EQ(testing_support::AnswerTexts(*r), (std::vector<std::string>{"60 10.1.2.3"}));
  }
  auto queries = server.Queries();
  ASSERT_EQ(queries.size(), 3u);
  for (const auto& q : queries) {
    ASSERT_GE(q.size(), 12u);
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(q[1], 0);
    auto m = Msg::Unpack(q);
    ASSERT_TRUE(m);
    EXPECT_EQ(MsgToDomain(*m), "a.test");
  }
  EXPECT_EQ(server.Connections(), 1);
}

// After the server's idle timeout ends the connection, the next query opens a new one and
// the caller sees no error.
TEST_F(DoQTest, IdleClosedConnectionIsReplacedQuietly) {
  testing_support::DoQServer server(cert_, {.IdleTimeout = 300ms});
  ASSERT_TRUE(server.Ready());
  auto c = NewDoQ(nullptr, server.Addr().String(), "");
  auto first = RunSync(ask(c, 1));
  ASSERT_TRUE(first) << first.error().Message();
  std::this_thread::sleep_for(800ms);
  auto second = RunSync(ask(c, 2));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Id(), 2);
  EXPECT_EQ(server.Connections(), 2);
}

// Concurrent first queries open one connection between them, not one each.
TEST_F(DoQTest, ConcurrentCallersShareOneConnection) {
  testing_support::DoQServer server(cert_);
  ASSERT_TRUE(server.Ready());
  auto c = NewDoQ(nullptr, server.Addr().String(), "");
  auto r = RunSync([](ClientPtr c) -> Task<Result<int>> {
    std::vector<std::future<Result<Msg>>> futures;
    for (uint16_t i = 0; i < 8; ++i) {
      futures.push_back(boost::asio::co_spawn(common::task::NewStrand(), ask(c, i), boost::asio::use_future));
    }
    int ok = 0;
    for (auto& f : futures) {
      // Waits on a future only after its task has finished (polled with sleeps in between).
      while (f.wait_for(0s) != std::future_status::ready) co_await common::task::Sleep(Context::Background(), 5ms);
      if (f.get()) ++ok;
    }
    co_return ok;
  }(c));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 8);
  EXPECT_EQ(server.Connections(), 1);
}

// A server that does not exist fails the exchange within its time limit, without retries, and
// names the server; a bad address fails each exchange.
TEST_F(DoQTest, FailuresAreReportedNotRetried) {
  auto silent = testing_support::QuicClientSocket();
  const auto addr = silent->LocalAddr().ip->String();
  auto c = NewDoQ(nullptr, addr, "", 500ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunSync(ask(c, 9));
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(r.error().Message().find("opening quic connection to " + addr), std::string::npos) << r.error().Message();
  (void)silent->Close();

  auto bad = NewDoQ(nullptr, "no-port", "");
  auto b = RunSync(ask(bad, 1));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("failed to open a QUIC connection"), std::string::npos) << b.error().Message();
}

TEST(IsQUICRetryError, AcceptsOnlyWhatAFreshConnectionMayCure) {
  namespace quic = transport::quic;
  struct Case {
    Error err;
    bool retry;
  };
  const std::vector<Case> cases = {
      {quic::ApplicationCloseError(0, true), true},
      {quic::ApplicationCloseError(1, true), false},
      {quic::TransportCloseError(0, true), true},
      {quic::TransportCloseError(0xa, true), false},
      {Wrap(quic::ErrIdleTimeout, "exchange"), true},
      {quic::ErrStatelessReset, true},
      {quic::Err0RTTRejected, true},
      {quic::ErrHandshakeTimeout, false},
      {common::errors::ErrDeadlineExceeded, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsQUICRetryError(c.err), c.retry) << c.err.Message();
}

}  // namespace
}  // namespace core::dns
