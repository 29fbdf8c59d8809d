#include "core/component/sniffer/dispatcher.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/clock/clock.hpp"
#include "core/component/sniffer/clienthello_testing.hpp"
#include "testing/log_capture.hpp"
#include "testing/script_conn.hpp"

namespace core::component::sniffer {
namespace {

using constant::DNSMode;
using constant::Metadata;
using constant::sniffer::Type;
using testhello::HelloFor;
using testhello::Text;
using testing_support::ScriptConn;
namespace clock = common::clock;
namespace errors = common::errors;

const std::string kHTTPHead = "GET / HTTP/1.1\r\nHost: Plain.Example:8080\r\n\r\n";

Metadata record(std::string dstIP, std::string port) {
  Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.SrcIP = net::IP(net::IPv4::loopback());
  m.SrcPort = "50000";
  m.DstIP = *net::ParseIP(dstIP);
  m.DstPort = std::move(port);
  return m;
}

DomainSetPtr domains(std::vector<std::string> names) {
  auto set = std::make_shared<DomainSet>();
  for (const auto& n : names) EXPECT_TRUE(set->Insert(n, {}));
  return set;
}

SnifferDispatcherPtr dispatcher(std::map<Type, SnifferConfig> sniffers, DomainSetPtr force = nullptr,
                                DomainSetPtr skip = nullptr, bool forceDnsMapping = false, bool parsePureIp = true) {
  auto d = NewSnifferDispatcher(sniffers, std::move(force), std::move(skip), forceDnsMapping, parsePureIp);
  EXPECT_TRUE(d.has_value());
  return *d;
}

// One connection whose client plays the script, sniffed through d; the record as it ends up.
struct Sniffed {
  Metadata m;
  std::shared_ptr<ScriptConn> conn;
  bool Read() const { return !conn->ReadSizes().empty(); }
};
Sniffed sniff(SnifferDispatcher& d, std::vector<ScriptConn::Step> script, Metadata m) {
  Sniffed s{std::move(m), std::make_shared<ScriptConn>(std::move(script))};
  auto bc = net::NewBufferedConn(s.conn);
  common::task::RunSync(d.TCPSniff(*bc, s.m));
  return s;
}

TEST(SnifferDispatcher, ClientHelloSetsTheNameAndOverridesOnRequest) {
  auto over = dispatcher({{Type::TLS, {.OverrideDest = true}}});
  auto s = sniff(*over, {Text(HelloFor("example.com"))}, record("93.184.216.34", "443"));
  EXPECT_EQ(s.m.SniffHost, "example.com");
  EXPECT_EQ(s.m.Host, "example.com");
  EXPECT_EQ(s.m.DNSMode, DNSMode::Normal);

  auto keep = dispatcher({{Type::TLS, {.OverrideDest = false}}});
  Metadata mapped = record("93.184.216.34", "443");
  mapped.DNSMode = DNSMode::FakeIP;
  s = sniff(*keep, {Text(HelloFor("example.com"))}, mapped);
  EXPECT_EQ(s.m.SniffHost, "example.com");
  EXPECT_EQ(s.m.Host, "");
  EXPECT_EQ(s.m.DNSMode, DNSMode::Normal);
}

TEST(SnifferDispatcher, WhichRecordsAreSniffed) {
  const std::vector<ScriptConn::Step> hello = {Text(HelloFor("sniffed.example"))};
  Metadata named = record("10.0.0.1", "443");
  named.Host = "named.example";

  // A record with a name, neither forced nor from a mapping, is left alone.
  auto d = dispatcher({{Type::TLS, {}}}, nullptr, nullptr, true, true);
  auto s = sniff(*d, hello, named);
  EXPECT_FALSE(s.Read());
  EXPECT_EQ(s.m.SniffHost, "");

  // Without parse-pure-IP a record without a name is left alone too.
  auto noPure = dispatcher({{Type::TLS, {}}}, nullptr, nullptr, false, false);
  EXPECT_FALSE(sniff(*noPure, hello, record("10.0.0.1", "443")).Read());

  // A forced name is sniffed.
  auto forced = dispatcher({{Type::TLS, {}}}, domains({"+.named.example"}), nullptr, false, false);
  EXPECT_EQ(sniff(*forced, hello, named).m.SniffHost, "sniffed.example");

  // A name from a DNS mapping is sniffed when asked for.
  Metadata mapped = named;
  mapped.DNSMode = DNSMode::Mapping;
  EXPECT_EQ(sniff(*d, hello, mapped).m.SniffHost, "sniffed.example");
  auto noMapping = dispatcher({{Type::TLS, {}}}, nullptr, nullptr, false, true);
  EXPECT_FALSE(sniff(*noMapping, hello, mapped).Read());
}

TEST(SnifferDispatcher, PortsDecideWhetherAnySnifferRuns) {
  testing_support::LogCapture log;
  auto d = dispatcher({{Type::TLS, {.Ports = {{443, 443}, {8443, 8443}}}}, {Type::HTTP, {}}});
  const std::vector<ScriptConn::Step> hello = {Text(HelloFor("a.example"))};

  EXPECT_FALSE(sniff(*d, hello, record("10.0.0.1", "22")).Read());
  EXPECT_EQ(sniff(*d, hello, record("10.0.0.1", "8443")).m.SniffHost, "a.example");
  // Once a port matched, every sniffer is tried: plain HTTP on the TLS port is recognised.
  EXPECT_EQ(sniff(*d, {kHTTPHead}, record("10.0.0.1", "443")).m.SniffHost, "plain.example");

  auto bad = sniff(*d, hello, record("10.0.0.1", "https"));
  EXPECT_FALSE(bad.Read());
  EXPECT_FALSE(sniff(*d, hello, record("10.0.0.1", "65536")).Read());
  EXPECT_TRUE(log.Contains("[Sniffer] Dst port is error"));

  // No sniffers at all: enabled, and nothing is ever sniffed.
  auto none = dispatcher({});
  EXPECT_TRUE(none->Enable());
  EXPECT_FALSE(sniff(*none, hello, record("10.0.0.1", "443")).Read());
  EXPECT_FALSE(SnifferDispatcher().Enable());
}

TEST(SnifferDispatcher, UnsupportedKind) {
  testing_support::LogCapture log;
  auto d = NewSnifferDispatcher({{Type(5), {}}}, nullptr, nullptr, false, true);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), ErrUnsupportedSniffer);
  EXPECT_EQ(d.error().Message(), "unsupported sniffer");
  EXPECT_TRUE(log.Contains("Sniffer name[Unknown] is error"));
}

// A name goes into the record only when it is a host name: addresses, empty names, names
// with other bytes and over-long names count as failures.
TEST(SnifferDispatcher, OnlyHostNamesAreUsed) {
  auto d =
      dispatcher({{Type::TLS, {.OverrideDest = true}}, {Type::HTTP, {.OverrideDest = true, .Ports = {{443, 443}}}}});
  const std::vector<std::string> bad = {
      Text(HelloFor("")),
      Text(HelloFor("1.2.3.4")),
      Text(HelloFor("a_b.example")),
      Text(HelloFor("evil.example\r\nX: y")),
      Text(HelloFor(std::string(250, 'a') + ".com")),
      "GET / HTTP/1.1\r\nHost: [name]\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a%2fb.example\r\n\r\n",
  };
  int i = 0;
  for (const auto& data : bad) {
    // A destination of its own each, so that the failures do not add up to a skip.
    auto s = sniff(*d, {data}, record(Sprintf("10.0.0.%d", ++i), "443"));
    EXPECT_EQ(s.m.SniffHost, "") << data;
    EXPECT_EQ(s.m.Host, "") << data;
  }
  EXPECT_EQ(sniff(*d, {Text(HelloFor("Mixed-Case.Example"))}, record("10.0.0.9", "443")).m.Host, "Mixed-Case.Example");
}

TEST(SnifferDispatcher, SkippedNamesLeaveTheRecordAlone) {
  testing_support::LogCapture log;
  auto d = dispatcher({{Type::TLS, {.OverrideDest = true}}}, nullptr, domains({"+.skip.example"}));
  Metadata m = record("10.0.0.2", "443");
  m.DNSMode = DNSMode::FakeIP;
  auto s = sniff(*d, {Text(HelloFor("www.skip.example"))}, m);
  EXPECT_EQ(s.m.SniffHost, "");
  EXPECT_EQ(s.m.Host, "");
  EXPECT_EQ(s.m.DNSMode, DNSMode::FakeIP);
  EXPECT_TRUE(log.Contains("[Sniffer] Skip sni[www.skip.example]"));
}

TEST(SnifferDispatcher, RepeatedFailuresSkipTheDestinationForAWhile) {
  clock::FakeClock fake;
  clock::ScopedClock useFake(fake);
  testing_support::LogCapture log;
  auto d = dispatcher({{Type::TLS, {.Ports = {{443, 443}, {8443, 8443}}}}});
  const std::vector<ScriptConn::Step> junk = {"SSH-2.0-OpenSSH_9.2\r\n"};
  const std::vector<ScriptConn::Step> hello = {Text(HelloFor("back.example"))};

  for (int i = 0; i < 6; ++i) EXPECT_TRUE(sniff(*d, junk, record("::1", "443")).Read()) << i;
  EXPECT_FALSE(sniff(*d, hello, record("::1", "443")).Read());
  EXPECT_TRUE(log.Contains("[Sniffer] Skip sniffing[::1:443] due to multiple failures"));
  // Other ports of the address are counted apart.
  EXPECT_EQ(sniff(*d, hello, record("::1", "8443")).m.SniffHost, "back.example");
  fake.Advance(std::chrono::seconds(599));
  EXPECT_FALSE(sniff(*d, hello, record("::1", "443")).Read());
  fake.Advance(std::chrono::seconds(2));
  EXPECT_EQ(sniff(*d, hello, record("::1", "443")).m.SniffHost, "back.example");

  // A success in between starts the count again.
  for (int i = 0; i < 5; ++i) sniff(*d, junk, record("10.1.1.1", "443"));
  EXPECT_EQ(sniff(*d, hello, record("10.1.1.1", "443")).m.SniffHost, "back.example");
  for (int i = 0; i < 5; ++i) sniff(*d, junk, record("10.1.1.1", "443"));
  EXPECT_EQ(sniff(*d, hello, record("10.1.1.1", "443")).m.SniffHost, "back.example");
}

// A silent client costs two recorded failures; the connection stays open for a server that
// speaks first. A broken connection is closed; a client that closed costs one failure.
TEST(SnifferDispatcher, PeekFailures) {
  testing_support::LogCapture log;
  auto d = dispatcher({{Type::TLS, {}}});
  const Error reset("read tcp 127.0.0.1:443: connection reset by peer");

  for (int i = 0; i < 3; ++i) {
    auto s = sniff(*d, {errors::ErrTimeout, "late bytes"}, record("10.2.2.2", "443"));
    EXPECT_TRUE(s.Read());
    EXPECT_FALSE(s.conn->Closed()) << i;
  }
  EXPECT_TRUE(log.Contains("[Sniffer] [10.2.2.2] may not have any sent data, Consider adding skip"));
  EXPECT_FALSE(sniff(*d, {Text(HelloFor("a.example"))}, record("10.2.2.2", "443")).Read());

  auto broken = sniff(*d, {reset}, record("10.3.3.3", "443"));
  EXPECT_TRUE(broken.conn->Closed());

  for (int i = 0; i < 5; ++i) {
    auto s = sniff(*d, {}, record("10.4.4.4", "443"));
    EXPECT_FALSE(s.conn->Closed()) << i;
  }
  EXPECT_EQ(sniff(*d, {Text(HelloFor("eof.example"))}, record("10.4.4.4", "443")).m.SniffHost, "eof.example");
}

// Only the bytes of the client's first data are looked at: a ClientHello whose record arrives
// in two pieces is not sniffed, and nothing is consumed either way.
TEST(SnifferDispatcher, OnlyTheFirstDataIsExamined) {
  auto d = dispatcher({{Type::TLS, {}}});
  const std::string hello = Text(HelloFor("split.example"));
  auto s = sniff(*d, {hello.substr(0, 100), hello.substr(100)}, record("10.5.5.5", "443"));
  EXPECT_EQ(s.m.SniffHost, "");
  EXPECT_EQ(s.conn->ReadSizes().size(), 1u);
}

// Records the read deadlines set on the connection.
class DeadlineLog final : public net::ConnWrapper {
 public:
  using ConnWrapperOf::ConnWrapperOf;
  Status SetReadDeadline(net::Deadline t) override {
    set.push_back(t);
    return conn_->SetReadDeadline(t);
  }
  std::vector<net::Deadline> set;
};

// The wait for the first data is bounded by a one-second read deadline, cleared afterwards so
// that the relay's reads are not cut short, whether the data came or not.
TEST(SnifferDispatcher, TheTimeLimitIsClearedAfterTheFirstPeek) {
  auto d = dispatcher({{Type::TLS, {}}, {Type::HTTP, {.Ports = {{443, 443}}}}});
  for (const auto& step : std::vector<ScriptConn::Step>{Text(HelloFor("a.example")), errors::ErrTimeout}) {
    auto log = std::make_shared<DeadlineLog>(std::make_shared<ScriptConn>(std::vector<ScriptConn::Step>{step}));
    auto bc = net::NewBufferedConn(log);
    Metadata m = record("10.6.6.6", "443");
    const auto before = std::chrono::steady_clock::now();
    common::task::RunSync(d->TCPSniff(*bc, m));
    const auto after = std::chrono::steady_clock::now();
    ASSERT_GE(log->set.size(), 2u);
    EXPECT_GE(log->set.front(), before + sniffTimeout);
    EXPECT_LE(log->set.front(), after + sniffTimeout);
    EXPECT_EQ(log->set.back(), net::Deadline{});
  }
}

}  // namespace
}  // namespace core::component::sniffer
