// The stream contract (testing/conn_contract.hpp) for the ShadowsocksR obfs layers that change
// the stream: each client over a pipe against the serving side of the SSR test server
// (testing/ssr_server). ("plain" hands the stream beneath back unchanged.)
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include "core/common/net/pipe.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/context.hpp"
#include "core/common/task/event.hpp"
#include "core/transport/ssr/obfs/obfs.hpp"
#include "testing/conn_contract.hpp"
#include "testing/script_conn.hpp"
#include "testing/ssr_server.hpp"

namespace core::transport::ssr {
namespace {

namespace net = common::net;
using common::task::RunSync;
using common::task::Task;
using testing_support::ConnCase;
using testing_support::ConnContract;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const bool linked = testing_support::LinkConnContract();

// The serving side's stream once the client's first data is through it.
struct served {
  Result<net::ConnPtr> conn = Fail("not accepted");
  common::task::Event done;
};
std::shared_ptr<served> serve(net::ConnPtr raw, const std::string& name, Bytes key, uint8_t expect) {
  auto out = std::make_shared<served>();
  common::task::Spawn(
      [](net::ConnPtr raw, std::string name, Bytes key, uint8_t expect, std::shared_ptr<served> out) -> Task<void> {
        auto c = co_await testing_support::AcceptSSRObfs(raw, name, key);
        if (c) {
          uint8_t got = 0;
          auto r = co_await net::ReadFull(**c, std::span(&got, 1));
          if (!r) c = Fail(r.error());
          if (r && got != expect) c = Fail("the first byte differs");
        }
        out->conn = std::move(c);
        out->done.Set();
      }(std::move(raw), name, std::move(key), expect, out));
  return out;
}

std::pair<net::ConnPtr, net::ConnPtr> obfsPair(const std::string& name) {
  const Bytes key(32, 7);
  auto [near, far] = common::net::Pipe();
  auto picked = obfs::PickObfs(name, obfs::Base{"srv.example", 443, key, 16, ""});
  EXPECT_TRUE(picked) << picked.error().Message();
  net::ConnPtr client = picked->first->StreamConn(near);
  const uint8_t hello = 'h';
  auto server = serve(far, name, key, hello);

  // The client's first data goes with its opening (the request, or a preamble or hello after
  // which it is held); where it waits for the serving side's answer, the client's reads take
  // that answer, here at short deadlines until the serving side has the byte.
  auto w = RunSync(client->Write(std::span(&hello, 1)));
  EXPECT_TRUE(w) << w.error().Message();
  for (int i = 0; i < 400 && !server->done.IsSet(); ++i) {
    (void)client->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    std::array<uint8_t, 16> buf{};
    auto r = RunSync(client->Read(buf));
    EXPECT_FALSE(r.has_value()) << "the serving side's answer read as data";
  }
  (void)client->SetReadDeadline({});
  server->done.WaitBlocking();
  EXPECT_TRUE(server->conn) << server->conn.error().Message();
  return {client, server->conn.value_or(nullptr)};
}

// random_head: a first read cut short (here by a deadline that has passed) is not the server's
// preamble; the preamble that comes later is still dropped and the data after it delivered.
TEST(SSRRandomHead, AFailedFirstReadDoesNotTakeThePreamble) {
  const Bytes key(32, 7);
  auto [near, far] = common::net::Pipe();
  auto picked = obfs::PickObfs("random_head", obfs::Base{"srv.example", 443, key, 16, ""});
  ASSERT_TRUE(picked) << picked.error().Message();
  net::ConnPtr client = picked->first->StreamConn(near);
  const uint8_t hello = 'h';
  ASSERT_TRUE(RunSync(client->Write(std::span(&hello, 1))));  // the client's preamble goes out

  ASSERT_TRUE(client->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
  std::array<uint8_t, 64> buf{};
  auto cut = RunSync(client->Read(buf));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error() == common::errors::ErrTimeout) << cut.error().Message();
  ASSERT_TRUE(client->SetReadDeadline({}));

  auto server = serve(far, "random_head", key, hello);  // answers with its own preamble
  auto pending = std::async(std::launch::async, [client, &buf] { return RunSync(client->Read(buf)); });
  server->done.WaitBlocking();  // the client flushed its held byte: it has taken the preamble
  ASSERT_TRUE(server->conn) << server->conn.error().Message();
  const std::string data = "data";
  ASSERT_TRUE(RunSync((*server->conn)->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()})));
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got)), data);
}

// http_simple / http_post: the server's answer head may arrive in pieces, and a read cut by a
// deadline inside it loses nothing; a head without its end within the bound fails.
TEST(SSRHttpObfs, AnAnswerHeadInPieces) {
  using Script = std::vector<testing_support::ScriptConn::Step>;
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nServer: nginx\r\n\r\n";
  struct Case {
    std::string name;
    Script script;
    std::vector<std::string> want;  // each read's bytes or error
  } cases[] = {
      {"whole", {head + "data"}, {"data"}},
      {"split in the blank line", {head.substr(0, head.size() - 3), head.substr(head.size() - 3) + "data"}, {"data"}},
      {"a deadline inside the head",
       {head.substr(0, 20), common::errors::ErrTimeout, head.substr(20), "data"},
       {"i/o timeout", "data"}},
      {"no end", {std::string(30000, 'x')}, {"http obfs: response head too long"}},
  };
  for (const auto& c : cases) {
    auto picked = obfs::PickObfs("http_simple", obfs::Base{"srv.example", 80, Bytes(16, 1), 16, ""});
    ASSERT_TRUE(picked);
    auto conn = picked->first->StreamConn(std::make_shared<testing_support::ScriptConn>(c.script));
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::array<uint8_t, 64> buf{};
      auto r = RunSync(conn->Read(buf));
      got.push_back(r ? std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r)) : r.error().Message());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Its first write goes out in two pieces with a pause between, so that a waiting reader takes
// the first piece alone.
class splitFirstWrite final : public net::ConnWrapper {
 public:
  explicit splitFirstWrite(net::ConnPtr c) : ConnWrapperOf(std::move(c)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (split_ || b.size() < 40) co_return co_await conn_->Write(b);
    split_ = true;
    auto first = co_await conn_->Write(b.first(40));
    if (!first) co_return Fail(first.error());
    (void)co_await common::task::Sleep(common::task::Context::Background(), 30ms);
    auto rest = co_await conn_->Write(b.subspan(40));
    if (!rest) co_return Fail(rest.error());
    co_return b.size();
  }

 private:
  bool split_ = false;
};

// tls1.2_ticket_auth: the server's flight that arrives in two reads is checked whole.
TEST(SSRTicketObfs, AServerFlightInTwoPieces) {
  const Bytes key(32, 7);
  auto [near, far] = common::net::Pipe();
  auto picked = obfs::PickObfs("tls1.2_ticket_auth", obfs::Base{"srv.example", 443, key, 16, ""});
  ASSERT_TRUE(picked);
  net::ConnPtr client = picked->first->StreamConn(near);
  const uint8_t hello = 'h';
  auto server = serve(net::ConnPtr(std::make_shared<splitFirstWrite>(far)), "tls1.2_ticket_auth", key, hello);
  ASSERT_TRUE(RunSync(client->Write(std::span(&hello, 1))));
  std::array<uint8_t, 16> buf{};
  auto pending = std::async(std::launch::async, [client, &buf] { return RunSync(client->Read(buf)); });
  const std::string answer = "ok";
  std::thread serving([&] {  // answers once it has the byte
    server->done.WaitBlocking();
    if (server->conn) {
      (void)RunSync((*server->conn)->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()}));
    }
  });
  auto got = pending.get();
  if (!got) (void)client->Close();  // the serving side waits no longer
  serving.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got)), answer);
}

INSTANTIATE_TEST_SUITE_P(SSRObfs, ConnContract,
                         ::testing::Values(ConnCase{"HttpSimple", [] { return obfsPair("http_simple"); }},
                                           ConnCase{"HttpPost", [] { return obfsPair("http_post"); }},
                                           ConnCase{"RandomHead", [] { return obfsPair("random_head"); }},
                                           ConnCase{"Tls12TicketAuth", [] { return obfsPair("tls1.2_ticket_auth"); }}),
                         testing_support::CaseName);

}  // namespace
}  // namespace core::transport::ssr
