// curl as the SOCKS client of a small server made of the server-side codecs and the inbound
// builders: the records must say what curl asked for.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/bufferedconn.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/socks4/socks4.hpp"
#include "testing/testing.hpp"

namespace core::adapter::inbound {
namespace {

using namespace std::chrono_literals;
namespace socks5 = transport::socks5;
namespace socks4 = transport::socks4;
using common::task::Context;
using common::task::Task;

// Accepts SOCKS4, SOCKS4a and SOCKS5 clients, records the unit of work each becomes, and plays
// the destination itself: every request gets "ok".
class socksServer {
 public:
  // Port 0 lets the kernel pick a free port, which Port() then reads back from the listener. The
  // listener and the users are in place before acceptLoop starts, so the loop and the sessions can
  // read both without taking the lock.
  explicit socksServer(component::auth::AuthenticatorPtr users) : s_(std::make_shared<state>()) {
    s_->users = std::move(users);
    s_->listener = std::move(*common::net::Listen("tcp", "127.0.0.1:0"));
    common::task::Spawn(acceptLoop(s_), "socks test server");
  }
  // Closing the listener is what ends acceptLoop, which returns once Accept reports ErrClosed. The
  // tasks hold their own shared_ptr to the state, so they may finish after this object is gone.
  ~socksServer() { (void)s_->listener->Close(); }
  uint16_t Port() const { return s_->listener->LocalAddr().port; }
  // Returns a copy made under the lock, because sessions append to the vector while the test reads
  // it.
  std::vector<constant::Metadata> Records() const {
    std::lock_guard l(s_->mu);
    return s_->records;
  }

 private:
  // Shared by the server object, the accept loop and each session. The mutex guards records alone;
  // users and listener are set once, before the first task is spawned.
  struct state {
    component::auth::AuthenticatorPtr users;
    std::unique_ptr<net::TcpListener> listener;
    mutable std::mutex mu;
    std::vector<constant::Metadata> records;
  };

  // Both parameters are taken by value so that the coroutine owns them across its suspensions. An
  // early co_return leaves no record and sends no "ok", which curl() reports as an empty string.
  static Task<void> serve(std::shared_ptr<state> s, net::ConnPtr raw) {
    auto conn = net::NewBufferedConn(raw);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    // Peek leaves the version byte in the buffer, so the handshake picked below still reads it as
    // the first byte of its request.
    auto first = co_await conn->Peek(1);
    if (first.data.empty()) co_return;
    constant::ConnContextPtr unit;
    if (first.data[0] == 4) {
      auto req = co_await socks4::ServerHandshake(ctx, *conn, s->users);
      if (!req.Err) co_return;
      // The SOCKS4 handshake gives its target as text, while NewSocket wants the SOCKS address
      // form that the SOCKS5 handshake already yields.
      auto target = socks5::ParseAddr(req.Target);
      if (!target) co_return;
      // The unit gets the buffered connection, not raw: bytes the buffer has already read past the
      // handshake would be missing from raw.
      unit = NewSocket(*target, conn, constant::Type::SOCKS4, {WithInName("socks-in")});
    } else {
      auto req = co_await socks5::ServerHandshake(ctx, *conn, s->users);
      if (!req.Err || req.Command != socks5::CmdConnect) co_return;
      unit = NewSocket(req.Target, conn, constant::Type::SOCKS5, {WithInName("socks-in")});
    }
    // The ten seconds cover the handshake alone; ctx is not used after this.
    cancel();
    {
      // The record is stored before the reply is written, so a test that has seen "ok" from curl
      // can count on finding it. The inner scope releases the lock before the next co_await.
      std::lock_guard l(s->mu);
      s->records.push_back(*unit->Metadata());
    }
    // The destination's side: read the request head, answer, close.
    std::string head;
    std::vector<uint8_t> buf(4096);
    // The blank line that ends the head may be split between two reads, so the search runs over
    // all the text gathered so far rather than the last chunk.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await unit->Conn()->Read(buf);
      if (!n) co_return;
      head.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // Content-Length is the size of the body "ok". The text is static, so the span given to Write
    // stays valid while the coroutine is suspended.
    static constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)co_await unit->Conn()->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    (void)unit->Conn()->Close();
  }

  static Task<void> acceptLoop(std::shared_ptr<state> s) {
    for (;;) {
      auto c = co_await s->listener->Accept();
      if (!c) {
        // Only a closed listener ends the loop; after another error it goes on to the next client.
        if (c.error() == common::errors::ErrClosed) co_return;
        continue;
      }
      // Each client gets a task of its own, so a slow handshake does not hold up the next Accept.
      common::task::Spawn(serve(s, *c), "socks test session");
    }
  }

  std::shared_ptr<state> s_;
};

// Runs curl through the shell, which splits args into options, and returns what it printed. The
// exit status and the error output are dropped, so a failed or refused transfer shows up as an
// empty string.
std::string curl(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("curl -s --max-time 10 " + args + " 2>/dev/null").c_str(), "r")) {
    std::array<char, 256> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

std::string ipOf(const std::optional<net::IP>& ip) { return ip ? ip->to_string() : ""; }

TEST(InboundWithCurl, Socks4Socks4aAndSocks5) {
  if (!testing_support::RequireProgram("curl", "curl")) return;
  socksServer server(nullptr);
  const std::string proxy = Sprintf("127.0.0.1:%d", server.Port());
  struct Case {
    std::string args;
    constant::Type type;
    std::string host, ip, port;
  };
  // The third URL names no port, so curl asks for 80, the default of http.
  const std::vector<Case> cases = {
      {"--socks4 " + proxy + " http://10.1.2.3:8080/", constant::Type::SOCKS4, "", "10.1.2.3", "8080"},
      {"--socks4a " + proxy + " http://example.test:8081/", constant::Type::SOCKS4, "example.test", "", "8081"},
      {"--socks5-hostname " + proxy + " http://example.test/", constant::Type::SOCKS5, "example.test", "", "80"},
      {"--socks5 " + proxy + " http://[2001:db8::5]:8443/", constant::Type::SOCKS5, "", "2001:db8::5", "8443"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(curl(c.args), "ok") << c.args;
    auto records = server.Records();
    // Each row must add exactly one record. ASSERT stops the test here on a mismatch, since back()
    // on an empty vector would be undefined.
    ASSERT_EQ(records.size(), i + 1) << c.args;
    const auto& m = records.back();
    EXPECT_EQ(m.Type, c.type) << c.args;
    EXPECT_EQ(m.NetWork, constant::NetWork::TCP);
    EXPECT_EQ(m.Host, c.host) << c.args;
    EXPECT_EQ(ipOf(m.DstIP), c.ip) << c.args;
    EXPECT_EQ(m.DstPort, c.port) << c.args;
    EXPECT_EQ(ipOf(m.SrcIP), "127.0.0.1");
    EXPECT_FALSE(m.SrcPort.empty());
    EXPECT_EQ(ipOf(m.InIP), "127.0.0.1");
    // The local address of an accepted socket carries the listener's port, so InPort must match
    // Port().
    EXPECT_EQ(m.InPort, std::to_string(server.Port()));
    EXPECT_EQ(m.InName, "socks-in");
  }
}

// Five attempts, of which two may pass. The refused ones leave serve before it stores anything, so
// the records hold the 8080 request first and the 8082 request second.
TEST(InboundWithCurl, Socks5Login) {
  if (!testing_support::RequireProgram("curl", "curl")) return;
  socksServer server(component::auth::NewAuthenticator({{"alice", "s3cret"}, {"bob", ""}}));
  const std::string proxy = Sprintf("127.0.0.1:%d", server.Port());
  EXPECT_EQ(curl("--socks5-hostname " + proxy + " -U alice:s3cret http://example.test:8080/"), "ok");
  EXPECT_EQ(curl("--socks5-hostname " + proxy + " -U alice:wrong http://example.test:8080/"), "");
  EXPECT_EQ(curl("--socks5-hostname " + proxy + " http://example.test:8080/"), "");
  // SOCKS4 has only a user id: it stands for a user without a password.
  EXPECT_EQ(curl("--socks4a " + proxy + " -U bob: http://example.test:8082/"), "ok");
  // alice has a password and SOCKS4 has no field to send one, so the user id alone must not let
  // her in.
  EXPECT_EQ(curl("--socks4a " + proxy + " -U alice: http://example.test:8083/"), "");
  auto records = server.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Host, "example.test");
  EXPECT_EQ(records[0].DstPort, "8080");
  EXPECT_EQ(records[1].Type, constant::Type::SOCKS4);
  EXPECT_EQ(records[1].DstPort, "8082");
}

}  // namespace
}  // namespace core::adapter::inbound
