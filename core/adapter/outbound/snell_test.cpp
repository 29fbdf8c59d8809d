// The Snell adapter against the in-tree Snell server on loopback.
#include "core/adapter/outbound/snell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/clock/clock.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/dialer/options.hpp"
#include "testing/echo_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/script_conn.hpp"
#include "testing/snell_server.hpp"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::EchoServer;
using testing_support::meta;
using testing_support::roundTrip;

// The password must equal the one the tests give SnellServer. The version is passed on as it is,
// so 0, 4 and -1 reach NewSnell and its own defaulting and range check are what gets tested.
SnellOption option(uint16_t port, int version, bool udp = false) {
  SnellOption o;
  o.Name = "snell";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Psk = "test-psk";
  o.Version = version;
  o.UDP = udp;
  return o;
}

// Reports a failed construction with its message and returns null, because gtest's ASSERT macros
// cannot be used in a function that returns a value. Callers check the pointer before using it.
std::shared_ptr<Snell> mustSnell(const SnellOption& o) {
  auto s = NewSnell(o);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// Waits until the pool has had n streams back (the return runs in the background).
bool waitReturned(const Snell& s, uint64_t n) {
  // Gives up after 500 naps of 10 ms, about 5 seconds. The count is cumulative, so the second
  // session is awaited with n = 2. The adapter must have a pool, which in these tests means
  // version 2.
  for (int i = 0; i < 500 && s.ConnPool()->Returned() < n; ++i) std::this_thread::sleep_for(10ms);
  return s.ConnPool()->Returned() >= n;
}

TEST(SnellAdapter, TCPForEveryVersion) {
  EchoServer echo;
  struct Case {
    int version;  // as configured; 0 is version 1
    int serverVersion;
    uint8_t command;
  } cases[] = {{0, 1, 0x01}, {1, 1, 0x01}, {2, 2, 0x05}, {3, 3, 0x01}};
  for (const auto& c : cases) {
    // A new server for each case, so that Commands() holds the command of this case alone.
    testing_support::SnellServer server("test-psk", c.serverVersion);
    auto s = mustSnell(option(server.Port(), c.version));
    ASSERT_TRUE(s);
    // Version 2 with an extra dial option dials afresh, still with the reusable command.
    constant::DialOptions opts;
    if (c.version == 2) opts.push_back(component::dialer::WithRoutingMark(0));
    auto conn = RunSync(s->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), opts));
    ASSERT_TRUE(conn) << c.version << ": " << conn.error().Message();
    // Long enough to need several chunks. The alphabet repeats every 26 bytes and 16383 is not a
    // multiple of 26, so losing or swapping a chunk of that size would shift the letters and fail
    // the comparison.
    std::string text(40000, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(roundTrip(**conn, text), text) << c.version;
    (void)(*conn)->Close();
    EXPECT_EQ(server.Commands(), std::vector<uint8_t>{c.command}) << c.version;
    EXPECT_EQ(s->ConnPool() != nullptr, c.version == 2);
  }
}

TEST(SnellAdapter, Version2ReusesAnIdleConnectionWithinItsAge) {
  common::clock::FakeClock clock;
  // Pooled streams age by the fake clock, so no real waiting is needed. The naps in waitReturned
  // use the real clock and go on working.
  common::clock::ScopedClock useClock(clock);
  EchoServer echo;
  testing_support::SnellServer server("test-psk", 2);
  auto s = mustSnell(option(server.Port(), 2));
  ASSERT_TRUE(s);
  // One whole session: dial, echo, close. The close is what sends the stream back to the pool. A
  // failed dial comes back as text, so the comparison below prints its reason.
  auto once = [&](const std::string& text) {
    auto c = RunSync(s->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
    if (!c) return "dial: " + c.error().Message();
    std::string got = roundTrip(**c, text);
    (void)(*c)->Close();
    return got;
  };
  EXPECT_EQ(once("first"), "first");
  // The stream has to be back before the clock moves. Otherwise the next dial could find the pool
  // empty and open a second connection, or the stream's idle time could start after the jump.
  ASSERT_TRUE(waitReturned(*s, 1));
  clock.Advance(14s);
  // Same connection: the previous session's end marker is read before this reply.
  EXPECT_EQ(once("second"), "second");
  EXPECT_EQ(server.Accepted(), 1);
  ASSERT_TRUE(waitReturned(*s, 2));
  // Fourteen idle seconds were within the limit; 15.001 seconds are past it, so the third dial
  // opens the second connection.
  clock.Advance(15001ms);
  EXPECT_EQ(once("third"), "third");
  EXPECT_EQ(server.Accepted(), 2);
  // Three sessions over two connections: a reused connection still sends its own command.
  EXPECT_EQ(server.Commands(), (std::vector<uint8_t>{0x05, 0x05, 0x05}));
}

TEST(SnellAdapter, ErrorReplyReachesTheReader) {
  for (int version : {1, 2}) {
    testing_support::SnellServer server("test-psk", version);
    auto s = mustSnell(option(server.Port(), version));
    ASSERT_TRUE(s);
    // The dial succeeds although the server refuses the destination: the refusal surfaces at the
    // first Read, for the plain stream of version 1 and the pooled one of version 2 alike.
    auto c = RunSync(s->DialContext(Context::Background(), meta("blocked.test", "", 443), {}));
    ASSERT_TRUE(c) << c.error().Message();
    std::vector<uint8_t> buf(64);
    auto r = RunSync((*c)->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "server reported code: 7, message: blocked by policy");
    (void)(*c)->Close();
  }
}

TEST(SnellAdapter, Version3UDP) {
  testing_support::SnellServer server("test-psk", 3);
  auto s = mustSnell(option(server.Port(), 3, true));
  ASSERT_TRUE(s);
  auto m = meta("", "127.0.0.1", 53);
  m->NetWork = constant::NetWork::UDP;
  auto pc = RunSync(s->ListenPacketContext(Context::Background(), m, {}));
  ASSERT_TRUE(pc) << pc.error().Message();
  // Differs from the address in the metadata, so the results show that the address given to
  // WriteTo is the one that travels.
  common::net::AddrPort to{boost::asio::ip::make_address("127.0.0.9"), 5353};
  std::string payload(40000, 'u');
  // The lambda captures nothing and takes its arguments by value: they are copied into the
  // coroutine frame and do not depend on the lambda object staying alive.
  auto r = RunSync([](PacketConnPtr pc, common::net::AddrPort to,
                      std::string payload) -> Task<Result<std::vector<std::pair<size_t, std::string>>>> {
    auto w = co_await pc->WriteTo({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, to);
    if (!w) co_return Fail(w.error());
    std::vector<std::pair<size_t, std::string>> got;
    std::vector<uint8_t> buf(65536);
    // One write becomes three datagrams, each echoed separately: 16374 + 16374 + 7252 = 40000.
    for (int i = 0; i < 3; ++i) {
      auto p = co_await pc->ReadFrom(buf);
      if (!p) co_return Fail(p.error());
      got.emplace_back(p->first, p->second.String());
    }
    co_return got;
  }(*pc, to, payload));
  ASSERT_TRUE(r) << r.error().Message();
  // 9 bytes of command and address leave 16374 for the payload in a chunk.
  const std::vector<std::pair<size_t, std::string>> want{
      {16374, "127.0.0.9:5353"}, {16374, "127.0.0.9:5353"}, {7252, "127.0.0.9:5353"}};
  EXPECT_EQ(*r, want);
  EXPECT_EQ(server.UDPPayloads(), (std::vector<size_t>{16374, 16374, 7252}));
  EXPECT_EQ(server.Commands(), std::vector<uint8_t>{0x06});
  (void)(*pc)->Close();
}

TEST(SnellAdapter, ObfsTLSWithoutHostUsesTheDefaultName) {
  auto o = option(8443, 1);
  o.ObfsOpts = {{"mode", "tls"}};
  auto s = mustSnell(o);
  ASSERT_TRUE(s);
  // The script has no steps, so StreamConn has to succeed on its writes, with no answer from the
  // peer.
  auto script = std::make_shared<testing_support::ScriptConn>(std::vector<testing_support::ScriptConn::Step>{});
  auto c = RunSync(s->StreamConn(script, meta("a.test", "", 80)));
  ASSERT_TRUE(c) << c.error().Message();
  const std::string w = script->Written();
  ASSERT_GT(w.size(), 0u);
  EXPECT_EQ(w[0], 0x16);  // the request rides in a ClientHello
  // In the server name extension a two-byte length stands before the name, here 8. The explicit
  // size of 2 is needed because the string starts with a NUL byte.
  EXPECT_NE(w.find(std::string("\x00\x08", 2) + std::string(kDefaultObfsHost)), std::string::npos);
}

TEST(SnellAdapter, ConstructionErrors) {
  // A configured version 0 is reported as version 1, so the default is applied before the UDP
  // check. Out-of-range versions are reported as configured.
  struct Case {
    int version;
    bool udp;
    common::value::Mapping obfs;
    std::string err;
  } cases[] = {
      {1, true, {}, "snell version 1 not support UDP"},
      {2, true, {}, "snell version 2 not support UDP"},
      {0, true, {}, "snell version 1 not support UDP"},
      {4, false, {}, "snell version error: 4"},
      {-1, false, {}, "snell version error: -1"},
      {1, false, {{"mode", "websocket"}}, "snell 127.0.0.1:8443 obfs mode error: websocket"},
  };
  for (const auto& c : cases) {
    auto o = option(8443, c.version, c.udp);
    o.ObfsOpts = c.obfs;
    auto s = NewSnell(o);
    ASSERT_FALSE(s) << c.err;
    EXPECT_EQ(s.error().Message(), c.err);
  }
  auto o = option(8443, 3, true);
  // An IPv6 literal must gain brackets when it is joined with the port.
  o.Server = "::1";
  auto s = NewSnell(o);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Addr(), "[::1]:8443");
  EXPECT_TRUE((*s)->SupportUOT());
  EXPECT_TRUE((*s)->SupportWithDialer());
}

}  // namespace
}  // namespace core::adapter::outbound
