// The roads end to end: connections accepted on real sockets are handed to the tunnel as a
// listener would, and reach real servers through DIRECT, REJECT and a SOCKS5 peer.
#include "core/tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/adapter/outbound/reject.hpp"
#include "core/adapter/parser.hpp"
#include "core/common/net/relay.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "core/common/value/yaml.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/context/context.hpp"
#include "core/rules/parser.hpp"
#include "core/tunnel/statistic/manager.hpp"
#include "testing/dnsmasq.hpp"
#include "testing/echo_server.hpp"
#include "testing/fake_proxy.hpp"
#include "testing/fake_resolver.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/proxy_servers.hpp"
#include "testing/testing.hpp"

namespace core::tunnel {
namespace {

using namespace std::chrono_literals;
namespace net = core::common::net;
namespace task = core::common::task;
using task::RunSync;
using task::Task;

// A parse error is recorded as a test failure but does not stop the test; the caller then gets
// null.
constant::ProxyPtr proxyFrom(const std::string& yamlText) {
  auto v = core::common::value::FromYamlText(yamlText);
  EXPECT_TRUE(v && v->IsMapping());
  auto p = adapter::ParseProxy(v->AsMapping());
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? *p : nullptr;
}

// Each line holds type, payload and target, then optional parameters. All three must be present,
// even if empty, because the parameters are taken from the fourth entry on: {"MATCH", "",
// "DIRECT"} has none.
std::vector<constant::RulePtr> ruleList(const std::vector<std::vector<std::string>>& lines) {
  std::vector<constant::RulePtr> out;
  for (const auto& l : lines) {
    std::vector<std::string> params(l.begin() + 3, l.end());
    auto r = rules::ParseRule(l[0], l[1], l[2], params, nullptr);
    EXPECT_TRUE(r) << l[0];
    if (r) out.push_back(*r);
  }
  return out;
}

// Compares the whole message, unlike countStarting, which suits lines whose tail is an error text
// that varies.
bool logged(const std::vector<log::Event>& events, const std::string& message) {
  for (const auto& ev : events) {
    if (ev.Payload == message) return true;
  }
  return false;
}

int countStarting(const std::vector<log::Event>& events, const std::string& prefix) {
  int n = 0;
  for (const auto& ev : events) n += ev.Payload.starts_with(prefix) ? 1 : 0;
  return n;
}

// Events until one carries message, or the limit passes.
std::vector<log::Event> waitLogged(testing_support::LogCapture& log, const std::string& message,
                                   std::chrono::milliseconds limit = 10s) {
  // Gathers the events of successive Take calls. On timeout it returns what came so far without
  // failing, so callers check the result with logged again.
  std::vector<log::Event> all;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto got = log.Take();
    all.insert(all.end(), got.begin(), got.end());
    if (logged(all, message)) break;
    std::this_thread::sleep_for(20ms);
  }
  return all;
}

// Accepts on a real socket and hands each connection to the tunnel as a listener does.
class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    // Repeated for each test, which is harmless since only the first call has an effect.
    Start();
    // Port 0 lets the system pick a free port; open dials whatever LocalAddr reports.
    auto ln = net::ListenTcp({*net::ParseIP("127.0.0.1"), 0});
    ASSERT_TRUE(ln);
    ln_ = std::move(*ln);
    ProxyTable proxies;
    proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
    // GLOBAL is the same proxy as DIRECT, so global mode still reaches the local servers.
    proxies["GLOBAL"] = proxies["DIRECT"];
    // The copy lets setProxy add one entry and publish the full table again, since UpdateProxies
    // is given a whole table each time.
    proxies_ = proxies;
    UpdateProxies(std::move(proxies), {});
    SetMode(TunnelMode::Rule);
  }
  void TearDown() override {
    // The tunnel's state outlives the fixture, so rules, proxies and mode are put back to keep one
    // test from shaping the next.
    UpdateRules({}, nullptr, {});
    UpdateProxies({}, {});
    SetMode(TunnelMode::Rule);
    (void)ln_->Close();
  }
  void setProxy(const std::string& name, constant::ProxyPtr p) {
    proxies_[name] = std::move(p);
    UpdateProxies(proxies_, {});
  }

  // A client connection whose accepted end goes to the tunnel with this destination.
  net::ConnPtr open(const std::string& host, const std::string& ip, uint16_t port) {
    // The record a listener would have filled in. The source fields are added after the accept,
    // before the tunnel gets the connection.
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::SOCKS5;
    m->Host = host;
    if (!ip.empty()) m->DstIP = *net::ParseIP(ip);
    m->DstPort = std::to_string(port);
    // The closure is a named local because the coroutine reads this and m through it, so it must
    // live until RunSync returns. Checks inside use EXPECT, as ASSERT would need a plain return,
    // which a coroutine does not allow.
    auto hand = [this, m]() -> Task<net::ConnPtr> {
      // The kernel completes the connect through the listener's backlog, so one coroutine can dial
      // first and accept afterwards.
      auto c = co_await net::DialTcp(task::Context::Background(), ln_->LocalAddr());
      EXPECT_TRUE(c);
      auto s = co_await ln_->Accept();
      EXPECT_TRUE(s);
      const auto remote = (*s)->RemoteAddr();
      m->SrcIP = remote.ip->addr;
      m->SrcPort = std::to_string(remote.ip->port);
      auto ctx = context::NewConnContext(*s, m);
      EXPECT_TRUE(co_await TCPIn()->Send(ctx));
      co_return *c;
    };
    return RunSync(hand());
  }

  // The client's local address is the accepted end's remote address, hence the source the tunnel
  // logs. It must be read while c is open.
  static std::string source(const net::ConnPtr& c) { return c->LocalAddr().String(); }

  std::unique_ptr<net::TcpListener> ln_;
  ProxyTable proxies_;
};

Result<std::string> readAll(net::ConnPtr c, std::chrono::milliseconds limit = 10s) {
  // Captures nothing and takes its arguments by value, so the coroutine owns all it uses.
  auto body = [](net::ConnPtr c, std::chrono::milliseconds limit) -> Task<Result<std::string>> {
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + limit);
    std::string out;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) {
        // Only an orderly end counts as success. A deadline or a reset comes back as an error, so
        // an empty string means the peer closed without sending anything.
        if (n.error() == core::common::errors::ErrEOF) co_return out;
        co_return Fail(n.error());
      }
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  };
  return RunSync(body(std::move(c), limit));
}

// Exactly n bytes from c (within 10 s), or what went wrong.
std::string readExactly(const net::ConnPtr& c, size_t n) {
  // The closure is a temporary, but it has no captures: the connection and n are copied into the
  // coroutine.
  return RunSync([](net::ConnPtr c, size_t n) -> Task<std::string> {
    std::vector<uint8_t> buf(n);
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto st = co_await net::ReadFull(*c, buf);
    // The failure is returned as text, so the caller's EXPECT_EQ prints the reason beside the
    // expected bytes.
    co_return st ? std::string(buf.begin(), buf.end()) : "read failed: " + st.error().Message();
  }(c, n));
}

void send(const net::ConnPtr& c, const std::string& text) {
  // The span borrows text, which stays valid because RunSync blocks until the write is done.
  auto w = RunSync(c->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  // ASSERT returns from this helper only; the calling test records the failure and goes on.
  ASSERT_TRUE(w);
}

TEST_F(Harness, MatchDirectReachesALocalHTTPServer) {
  testing_support::LogCapture log;
  testing_support::HttpServer server;
  server.Route("/hello", 200, "hello through the tunnel");
  UpdateRules(ruleList({{"MATCH", "", "DIRECT"}}), nullptr, {});
  auto c = open("", "127.0.0.1", server.Port());
  const std::string src = source(c);
  // With HTTP/1.0 and no keep-alive the server closes after its reply, which gives readAll the end
  // of stream it waits for.
  send(c, "GET /hello HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  auto body = readAll(c);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_NE(body->find("hello through the tunnel"), std::string::npos);
  const std::string line =
      "[TCP] " + src + " --> 127.0.0.1:" + std::to_string(server.Port()) + " match Match using DIRECT";
  EXPECT_TRUE(logged(waitLogged(log, line), line));
  // One hit shows that the request was forwarded once, not repeated by a retry.
  EXPECT_EQ(server.Hits("/hello"), 1);
}

TEST_F(Harness, DomainSuffixToSocks5UpstreamWithCapitalHost) {
  if (!testing_support::RequireProgram("microsocks", "microsocks")) return;
  testing_support::LogCapture log;
  testing_support::EchoServer echo;
  const uint16_t port = testing_support::FreePort();
  testing_support::Peer microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  // Without this wait the tunnel's first dial could meet a port that is not listening yet.
  ASSERT_TRUE(testing_support::WaitForPort(port));
  setProxy("socks", proxyFrom("name: socks\ntype: socks5\nserver: 127.0.0.1\nport: " + std::to_string(port) + "\n"));
  // The name stands for the echo server through the hosts table, so the peer dials an address.
  testing_support::ScopedStore hosts(component::resolver::DefaultHosts,
                                     testing_support::MakeHosts({{"+.echo.test", "127.0.0.1"}}));
  // The closing REJECT makes a missed suffix match visible: the echo would not come back.
  UpdateRules(ruleList({{"DOMAIN-SUFFIX", "echo.test", "socks"}, {"MATCH", "", "REJECT"}}), nullptr, {});
  // Mixed case on purpose: the suffix rule must match it, and the log line below expects the name
  // in lower case.
  auto c = open("Svc.ECHO.Test", "", echo.Port());
  const std::string src = source(c);
  send(c, "ping through socks");
  // "ping through socks" is 18 bytes. An exact count is needed because the echo connection stays
  // open and readAll would wait for its end.
  auto back = readExactly(c, 18);
  EXPECT_EQ(back, "ping through socks");
  const std::string line = "[TCP] " + src + " --> svc.echo.test:" + std::to_string(echo.Port()) +
                           " match DomainSuffix(echo.test) using socks";
  EXPECT_TRUE(logged(waitLogged(log, line), line));
  (void)c->Close();
}

TEST_F(Harness, RejectClosesAtOnce) {
  UpdateRules(ruleList({{"DOMAIN", "blocked.test", "REJECT"}}), nullptr, {});
  auto c = open("blocked.test", "", 443);
  send(c, "anything");
  const auto start = std::chrono::steady_clock::now();
  auto got = readAll(c, 5s);
  // Success means the stream ended by itself; running into the 5 s deadline would be an error
  // here.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
  // Tighter than the read deadline, so a close that comes but comes slowly fails as well.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(Harness, AClosedPortIsTriedTenTimesThenTheClientIsClosed) {
  testing_support::LogCapture log;
  // Nothing listens on this port, so each connect is refused quickly and the attempts fit inside
  // the tunnel's 5 s dial limit.
  const uint16_t closed = testing_support::FreePort();
  UpdateRules(ruleList({{"MATCH", "", "DIRECT"}}), nullptr, {});
  auto c = open("", "127.0.0.1", closed);
  const std::string src = source(c);
  // The client sends nothing; it sees the end of stream once handleTCPConn gives up and its guard
  // closes the connection.
  auto got = readAll(c, 10s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
  // Leaves time for a surplus attempt or a late outcome line to show up before the events are
  // counted.
  std::this_thread::sleep_for(100ms);
  auto events = log.Take();
  const std::string prefix =
      "[TCP] dial DIRECT (match Match/) " + src + " --> 127.0.0.1:" + std::to_string(closed) + " error: ";
  // One line per failed attempt. The MATCH rule has no payload, which is why the prefix reads
  // "Match/" with nothing after the slash.
  EXPECT_EQ(countStarting(events, prefix), 10);
  // Failure lines begin with "[TCP] dial", so this prefix can match an outcome line only.
  EXPECT_EQ(countStarting(events, "[TCP] " + src + " --> "), 0);  // no outcome line
}

// An outbound that sends its handshake with the first write, over an in-memory stream whose far
// end the test reads; its dial takes as long as the test says. It records that first write.
class earlyProxy : public testing_support::FakeProxy {
 public:
  // A dialTime longer than the tunnel's 200 ms peek wait lets a test place the client's bytes
  // before or after that moment.
  earlyProxy(std::chrono::milliseconds dialTime) : FakeProxy("early"), dialTime_(dialTime) {}
  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, constant::MetadataPtr,
                                              constant::DialOptions) override {
    (void)co_await task::Sleep(ctx, dialTime_);
    // One end goes to the tunnel inside early, the other stays with the test as the remote
    // server's side.
    auto [a, b] = net::Pipe();
    far = b;
    co_return adapter::outbound::NewConn(std::make_shared<early>(a, this), *this);
  }
  std::string First() {
    std::lock_guard l(mu);
    return first.value_or("<none>");
  }
  net::ConnPtr far;

 private:
  class early final : public net::ConnWrapper, public net::EarlyConn {
   public:
    early(net::ConnPtr c, earlyProxy* p) : net::ConnWrapper(std::move(c)), p_(p) {}
    Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
      {
        std::lock_guard l(p_->mu);
        // Later writes pass through without being recorded, so relayed data cannot replace the
        // handshake's payload.
        if (!p_->first) p_->first = std::string(b.begin(), b.end());
      }
      // From here on NeedHandshake is false. It starts out true, which makes dialOnce gather the
      // client's bytes and send them as this first write.
      sent_ = true;
      return conn_->Write(b);
    }
    net::ConnRoles Roles() noexcept override { return net::RolesOf(this); }
    bool NeedHandshake() const override { return !sent_; }

   private:
    // A plain pointer, so the proxy has to outlive each connection it dials.
    earlyProxy* p_;
    bool sent_ = false;
  };
  std::chrono::milliseconds dialTime_;
  std::mutex mu;
  std::optional<std::string> first;
};

// The client's first bytes go out with the handshake of such an outbound, also when they came
// only after the first 200 ms of a long dial; a quiet client (the server speaks first) holds
// the handshake back only for a moment, and its later bytes follow.
TEST_F(Harness, FirstBytesGoWithAnEarlyHandshake) {
  UpdateRules(ruleList({{"MATCH", "", "early"}}), nullptr, {});
  struct Case {
    // dialTime is how long the outbound's dial takes; sendAfter is the client's delay before it
    // sends, counted from when open returned.
    std::chrono::milliseconds dialTime, sendAfter;
    bool quiet;
  };
  // Bytes that come early in a dial, bytes that come after the first 200 ms but before the dial
  // ends, and none.
  const std::vector<Case> cases = {{300ms, 0ms, false}, {800ms, 300ms, false}, {0ms, 0ms, true}};
  for (const auto& tc : cases) {
    auto proxy = std::make_shared<earlyProxy>(tc.dialTime);
    setProxy("early", adapter::NewProxy(proxy));
    const auto start = std::chrono::steady_clock::now();
    // The destination is not contacted, because earlyProxy ignores the metadata and returns its
    // in-memory stream.
    auto c = open("", "192.0.2.1", 80);
    if (!tc.quiet) {
      std::this_thread::sleep_for(tc.sendAfter);
      send(c, "hello");
    }
    for (int i = 0; i < 300 && proxy->First() == "<none>"; i++) std::this_thread::sleep_for(10ms);
    const auto took = std::chrono::steady_clock::now() - start;
    SCOPED_TRACE(tc.dialTime.count());
    if (!tc.quiet) {
      // In the 800 ms case the bytes arrive around 300 ms, after the peek's 200 ms mark. Wait runs
      // only when the dial is over, and its read deadline is then at least 1 ms ahead, so it still
      // picks them up.
      EXPECT_EQ(proxy->First(), "hello");
      continue;
    }
    EXPECT_EQ(proxy->First(), "");
    // The dial itself takes no time here, so the delay is the 200 ms peek wait; 150 leaves some
    // slack.
    EXPECT_GE(took, 150ms) << "a quiet client's bytes are waited for a moment";
    EXPECT_LT(took, 2s);
    send(c, "later");
    // Bytes that missed the handshake reach the far end through the relay that follows it.
    auto later = readExactly(proxy->far, 5);
    EXPECT_EQ(later, "later");
  }
}

TEST_F(Harness, ClosingThroughTheManagerEndsTheRelay) {
  testing_support::EchoServer echo;
  UpdateRules(ruleList({{"MATCH", "", "DIRECT"}}), nullptr, {});
  auto c = open("", "127.0.0.1", echo.Port());
  send(c, "spliced");
  // The echo proves that the relay is running, so the tracker was registered before the search
  // below.
  auto back = readExactly(c, 7);
  EXPECT_EQ(back, "spliced");
  // The connection shows in the snapshot with its record.
  statistic::trackerPtr t;
  const std::string src = source(c);
  // Retries for about 2 s, then leaves t null for the assertion after the loop.
  for (int i = 0; i < 200 && !t; i++) {
    for (const auto& each : statistic::DefaultManager().Snapshot().Connections) {
      auto json = each->MarshalJSON();
      const auto& meta = json["metadata"].as_object();
      // The source port singles out this connection among others that may still be registered. The
      // text after the last colon is the port.
      if (std::string(meta.at("sourcePort").as_string()) == src.substr(src.rfind(':') + 1)) t = each;
    }
    if (!t) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(t, nullptr);
  auto json = t->MarshalJSON();
  EXPECT_EQ(json["metadata"].as_object().at("remoteDestination"), "127.0.0.1");
  // Both ends are plain TCP, so the bytes were spliced past the tracker, and still counted.
  auto asConn = std::dynamic_pointer_cast<net::Conn>(t);
  // t points to the tracker interface; the cast crosses over to the connection side of the same
  // object.
  ASSERT_NE(asConn, nullptr);
  auto end = net::FindSpliceEnd(asConn);
  ASSERT_TRUE(end);
  // The single counter is the tracker itself, to which the relay reports bytes that bypass its
  // Read and Write.
  EXPECT_EQ(end->counters.size(), 1u);
  // A spliced chunk is counted right after it was handed on, so the client may see it first.
  for (int i = 0; i < 200 && (json["upload"] != 7 || json["download"] != 7); i++) {
    // Allows up to about 2 s for both totals to reach 7, the length of "spliced".
    std::this_thread::sleep_for(10ms);
    json = t->MarshalJSON();
  }
  EXPECT_EQ(json["upload"], 7);
  EXPECT_EQ(json["download"], 7);
  // Called from the test thread while the relay still runs; closing the remote side is what makes
  // the relay finish.
  ASSERT_TRUE(t->Close());
  auto rest = readAll(c, 5s);
  ASSERT_TRUE(rest) << rest.error().Message();  // the client sees the end, not a hang
  // Close also took the tracker out of the registry, so its ID is no longer found.
  EXPECT_EQ(statistic::DefaultManager().Get(t->ID()), nullptr);
}

TEST_F(Harness, ModesAndSpecialProxy) {
  testing_support::LogCapture log;
  testing_support::EchoServer echo;
  // This rule would reject everything, so the GLOBAL and DIRECT lines below also prove that those
  // modes bypass the rules.
  UpdateRules(ruleList({{"MATCH", "", "REJECT"}}), nullptr, {});
  SetMode(TunnelMode::Global);
  auto c = open("", "127.0.0.1", echo.Port());
  std::string src = source(c);
  std::string line = "[TCP] " + src + " --> 127.0.0.1:" + std::to_string(echo.Port()) + " using GLOBAL";
  // The line appears although the client sent nothing, because a direct dial does not wait for its
  // first bytes.
  EXPECT_TRUE(logged(waitLogged(log, line), line));
  (void)c->Close();
  SetMode(TunnelMode::Direct);
  c = open("", "127.0.0.1", echo.Port());
  src = source(c);
  line = "[TCP] " + src + " --> 127.0.0.1:" + std::to_string(echo.Port()) + " using DIRECT";
  EXPECT_TRUE(logged(waitLogged(log, line), line));
  (void)c->Close();
  SetMode(TunnelMode::Rule);
  // The connection has no host name, so the only rule cannot match. That leaves the choice without
  // a rule while the mode is Rule, the last branch of logOutcome.
  UpdateRules(ruleList({{"DOMAIN", "other.test", "REJECT"}}), nullptr, {});
  c = open("", "127.0.0.1", echo.Port());
  src = source(c);
  line = "[TCP] " + src + " --> 127.0.0.1:" + std::to_string(echo.Port()) + " doesn't match any rule using DIRECT";
  EXPECT_TRUE(logged(waitLogged(log, line), line));
  (void)c->Close();
}

TEST(TunnelMode, TextAndParse) {
  // Parsing ignores case.
  for (std::string text : {"rule", "RULE", "Rule"}) {
    TunnelMode m;
    ASSERT_TRUE(m.UnmarshalJSON(boost::json::value(text))) << text;
    EXPECT_EQ(m, TunnelMode::Rule);
  }
  TunnelMode m;
  // A near miss: text that merely starts with a valid mode is refused.
  auto st = m.UnmarshalJSON(boost::json::value("rules"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid mode");
  // A number outside the known modes still has a printable text.
  EXPECT_EQ(TunnelMode(7).String(), "Unknown");
  EXPECT_EQ(TunnelMode(TunnelMode::Global).String(), "global");
}

}  // namespace
}  // namespace core::tunnel
