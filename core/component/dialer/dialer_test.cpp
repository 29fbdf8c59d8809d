/*
 * Runs real dials and listens over loopback sockets, with test host names answered by a fake
 * resolver, and checks the peer reached, the error text and the options set on the sockets. Most
 * tests open a listener or take a closed port, register names in dns, then run one coroutine to
 * its end with RunSync. The dial strategy, DefaultInterface and DefaultRoutingMark are
 * process-wide, so a test that changes one sets it back at its end; the last test relies on that,
 * as it expects the serial strategy at its start.
 */
#include "core/component/dialer/dialer.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/common/net/tcp.hpp"
#include "core/component/dialer/bind.hpp"
#include "testing/fake_resolver.hpp"
#include "testing/testing.hpp"

namespace core::component::dialer {
namespace {

namespace net = common::net;
namespace task = common::task;
using testing_support::FakeResolver;
using testing_support::ScopedStore;

net::IP ip(const char* s) { return *net::ParseIP(s); }
Context bg() { return Context::Background(); }

// Port 0 lets the system pick a free port, which tests read back from LocalAddr(). A failure is
// recorded here and yields nullptr, so callers assert on the pointer before using it.
std::unique_ptr<net::TcpListener> listenOn(const char* addr) {
  auto l = net::ListenTcp(net::AddrPort{ip(addr), 0});
  EXPECT_TRUE(l) << (l ? "" : l.error().Message());
  return l ? std::move(*l) : nullptr;
}

// A port on 127.0.0.1 with nothing listening (taken from a listener that is closed again).
uint16_t closedPort() { return testing_support::FreePort(); }

// GoogleTest builds a new fixture object for each test, so names registered in one test's dns are
// unknown in the next.
class DialerTest : public ::testing::Test {
 protected:
  ScopedStore<bool> v6{resolver::DisableIPv6, false};
  std::shared_ptr<FakeResolver> dns = std::make_shared<FakeResolver>();
};

TEST_F(DialerTest, DualStackReachesAnIPv4OnlyServer) {
  auto l = listenOn("127.0.0.1");
  ASSERT_TRUE(l);
  // The name has two addresses but the listener has only the IPv4 one, so a connection to ::1 at
  // this port is refused.
  dns->Set("both.test", {ip("::1"), ip("127.0.0.1")});
  const std::string addr = "both.test:" + std::to_string(l->LocalAddr().port);
  // IPv6 has the head start but is refused; the IPv4 connection comes after the hold. Without a
  // preference, and with every address at once, IPv4 wins too.
  for (bool concurrent : {false, true}) {
    SetDial(concurrent);
    for (const auto& pref : {Options{WithIPv6Preferred()}, Options{WithIPv4Preferred()}, Options{}}) {
      Options opts = pref;
      // The resolver goes last, into a copy, so each round keeps its own preference and adds only
      // the lookup source.
      opts.push_back(WithResolver(dns));
      auto c = task::RunSync(DialContext(bg(), "tcp", addr, opts));
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_EQ((*c)->RemoteAddr().String(), l->LocalAddr().String());
      // Takes this round's connection off the listener's queue. Two strategies with three
      // preferences each make six connections, every one accepted before the next dial.
      EXPECT_TRUE(task::RunSync(l->Accept()));
    }
  }
  SetDial(false);
}

// An address of one family races nothing: the refusal is what the caller sees, never the empty
// other family's "no ip address" (which used to win the race now and then).
TEST_F(DialerTest, OneFamilyDualStackReportsTheRealFailure) {
  const std::string addr = "127.0.0.1:" + std::to_string(closedPort());
  for (bool concurrent : {false, true}) {
    SetDial(concurrent);
    // The outcome of a race can vary with timing, so one pass proves little; twenty rounds per
    // strategy make a stray "no ip address" likely to show.
    for (int i = 0; i < 20; ++i) {
      auto c = task::RunSync(DialContext(bg(), "tcp", addr, {}));
      ASSERT_FALSE(c);
      EXPECT_TRUE(c.error() == common::errors::ErrConnRefused) << c.error().Message();
      EXPECT_EQ(c.error().Message().find("no ip address"), std::string::npos) << c.error().Message();
    }
  }
  SetDial(false);
}

TEST_F(DialerTest, DualStackWithNothingListeningFails) {
  dns->Set("both.test", {ip("::1"), ip("127.0.0.1")});
  const std::string addr = "both.test:" + std::to_string(closedPort());
  for (bool concurrent : {false, true}) {
    SetDial(concurrent);
    // The preference matters here: without one, the concurrent strategy puts both families into a
    // single parallel dial and never enters the dual-stack race whose error prefix is checked
    // below.
    auto c = task::RunSync(DialContext(bg(), "tcp", addr, {WithIPv4Preferred(), WithResolver(dns)}));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Message().starts_with("dual stack connect failed: ")) << c.error().Message();
  }
  SetDial(false);
}

TEST_F(DialerTest, SerialDialJoinsTheErrorsOfEveryAddress) {
  const uint16_t port = closedPort();
  // Both addresses are loopback ones, so each connect is refused at once and no attempt has to
  // wait for a timeout.
  dns->Set("two.test", {ip("127.0.0.1"), ip("127.0.0.2")});
  auto c = task::RunSync(DialContext(bg(), "tcp4", "two.test:" + std::to_string(port), {WithResolver(dns)}));
  ASSERT_FALSE(c);
  const std::string p = std::to_string(port);
  // The serial dial tries the addresses in resolver order and joins their errors with " | " in
  // that same order, so the whole text can be compared.
  EXPECT_EQ(c.error().Message(), "dial tcp4 127.0.0.1:" + p + ": connect: connection refused | dial tcp4 127.0.0.2:" +
                                     p + ": connect: connection refused");

  SetDial(true);
  auto last = task::RunSync(DialContext(bg(), "tcp4", "two.test:" + p, {WithResolver(dns)}));
  SetDial(false);
  ASSERT_FALSE(last);
  // Both attempts run together, so either address may be the last to fail; the text must match
  // exactly one of the two errors.
  EXPECT_TRUE(last.error().Message() == "dial tcp4 127.0.0.1:" + p + ": connect: connection refused" ||
              last.error().Message() == "dial tcp4 127.0.0.2:" + p + ": connect: connection refused")
      << "a concurrent dial reports the last error alone: " << last.error().Message();
}

TEST_F(DialerTest, SingleStackOptionRewritesTheNetwork) {
  auto l = listenOn("127.0.0.1");
  ASSERT_TRUE(l);
  dns->Set("both.test", {ip("::1"), ip("127.0.0.1")});
  const std::string addr = "both.test:" + std::to_string(l->LocalAddr().port);
  // "tcp6" with IPv4 only becomes "tcp4": only the IPv4 address is dialed.
  for (const char* network : {"tcp", "tcp6"}) {
    auto c = task::RunSync(DialContext(bg(), network, addr, {WithOnlySingleStack(true), WithResolver(dns)}));
    ASSERT_TRUE(c) << network << ": " << c.error().Message();
    EXPECT_EQ((*c)->RemoteAddr().String(), l->LocalAddr().String());
  }
  // IPv6 only: nothing listens on ::1 at that port.
  auto c6 = task::RunSync(DialContext(bg(), "tcp", addr, {WithOnlySingleStack(false), WithResolver(dns)}));
  // False selects IPv6 only, not both families: "tcp" became "tcp6", so the IPv4 listener was
  // never tried.
  EXPECT_FALSE(c6);
}

TEST_F(DialerTest, BadNetworksAndAddressesFailBeforeAnyConnect) {
  auto raw = task::RunSync(DialContext(bg(), "ip4:icmp", "a.test:0", {WithResolver(dns)}));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "invalided network stack");
  EXPECT_EQ(dns->Calls(), 0) << "the network is checked before any lookup";

  // The network is accepted this time, and the address fails when host and port are split, which
  // comes before the lookup.
  auto noPort = task::RunSync(DialContext(bg(), "tcp", "a.test", {WithResolver(dns)}));
  ASSERT_FALSE(noPort);
  EXPECT_NE(noPort.error().Message().find("missing port in address"), std::string::npos) << noPort.error().Message();

  auto unknown = task::RunSync(DialContext(bg(), "tcp", "unknown.test:80", {WithResolver(dns)}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "dns resolve failed: couldn't find ip");
  // The added prefix changes the message but not the identity: the wrapped cause still compares
  // equal.
  EXPECT_TRUE(unknown.error() == resolver::ErrIPNotFound);
}

TEST_F(DialerTest, IPv6LiteralIsDialedInBrackets) {
  auto l = listenOn("::1");
  ASSERT_TRUE(l) << "the IPv6 loopback address is needed";
  // The brackets keep the colons of the address apart from the one before the port. RemoteAddr()
  // prints the same form, so the text can be compared as it is.
  const std::string addr = "[::1]:" + std::to_string(l->LocalAddr().port);
  auto c = task::RunSync(DialContext(bg(), "tcp", addr));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().String(), addr);
}

TEST_F(DialerTest, UdpDialGivesAConnectedPacketStream) {
  auto server = net::ListenUdp(net::AddrPort{ip("127.0.0.1"), 0});
  ASSERT_TRUE(server);
  auto c = task::RunSync(DialContext(bg(), "udp", (*server)->LocalAddr().String()));
  ASSERT_TRUE(c) << c.error().Message();
  const std::string ping = "ping";
  // The server is not reading yet, but it is already bound, so the datagram waits in its receive
  // buffer until ReadFrom below.
  ASSERT_TRUE(task::RunSync((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()))));
  // The server comes in as a parameter rather than a capture, so the coroutine frame holds its own
  // shared pointer and does not reach into the closure object.
  auto reply = task::RunSync([](std::shared_ptr<net::UdpConn> s) -> Task<Result<std::string>> {
    std::vector<uint8_t> buf(64);
    auto got = co_await s->ReadFrom(buf);
    if (!got) co_return Fail(got.error());
    // The echo goes to the sender address that ReadFrom returned and leaves from the server's own
    // address; a connected UDP socket takes datagrams from its peer alone.
    auto w = co_await s->WriteTo(std::span<const uint8_t>(buf.data(), got->first), got->second);
    if (!w) co_return Fail(w.error());
    co_return std::string(buf.begin(), buf.begin() + got->first);
  }(*server));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "ping");
  std::vector<uint8_t> buf(64);
  auto n = task::RunSync((*c)->Read(buf));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "ping");
}

// Reads an integer socket option. If getsockopt fails, the failure is recorded and 0 comes back,
// which looks the same as an option that is off.
int socketOption(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST_F(DialerTest, ListenPacketSetsAddressReuseWithoutAnInterface) {
  auto pc = task::RunSync(ListenPacket(bg(), "udp", "", {WithAddrReuse(true)}));
  ASSERT_TRUE(pc) << pc.error().Message();
  auto udp = std::dynamic_pointer_cast<net::UdpConn>(*pc);
  ASSERT_TRUE(udp);
  EXPECT_EQ(socketOption(udp->Socket().native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
  // An empty address asks for any free port, so a port of 0 here would mean the socket was never
  // bound.
  EXPECT_NE((*pc)->LocalAddr().ip->port, 0);

  auto plain = task::RunSync(ListenPacket(bg(), "udp4", "127.0.0.1:0"));
  ASSERT_TRUE(plain) << plain.error().Message();
  auto u2 = std::dynamic_pointer_cast<net::UdpConn>(*plain);
  // Without WithAddrReuse no reuse hook is installed, so the option keeps the system's default of
  // off.
  EXPECT_EQ(socketOption(u2->Socket().native_handle(), SOL_SOCKET, SO_REUSEADDR), 0);
}

TEST_F(DialerTest, LoopbackDialWithAnInterfaceIsNotBound) {
  auto l = listenOn("127.0.0.1");
  ASSERT_TRUE(l);
  // "lo" exists everywhere; a loopback destination is never bound, so no privilege is needed.
  auto c = task::RunSync(DialContext(bg(), "tcp", l->LocalAddr().String(), {WithInterface("lo")}));
  ASSERT_TRUE(c) << c.error().Message();
  auto tcp = std::dynamic_pointer_cast<net::TcpConn>(*c);
  ASSERT_TRUE(tcp);
  // The buffer starts zeroed, so an unbound socket reads as an empty string even when the kernel
  // writes no name.
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(::getsockopt(tcp->NativeHandle(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_EQ(std::string(name, strnlen(name, len)), "");
}

TEST_F(DialerTest, ResolverDialIgnoresAMissingDefaultInterface) {
  auto server = net::ListenUdp(net::AddrPort{ip("127.0.0.1"), 0});
  ASSERT_TRUE(server);
  const std::string old = DefaultInterface.Load();
  DefaultInterface.Store("no-such-if0");
  auto c = task::RunSync(resolverDialContext(bg(), "udp", (*server)->LocalAddr().String()));
  // Restored before the assertion, because a failing ASSERT returns at once and would leave the
  // bad name in place for later tests.
  DefaultInterface.Store(old);
  ASSERT_TRUE(c) << c.error().Message();
}

TEST(DialerOptions, AppliedInOrderOverTheDefaults) {
  const std::string oldIf = DefaultInterface.Load();
  const int32_t oldMark = DefaultRoutingMark.load();
  DefaultInterface.Store("eth9");
  DefaultRoutingMark.store(5);

  option o = applyOptions({});
  EXPECT_EQ(o.interfaceName, "eth9");
  EXPECT_EQ(o.routingMark, 5);
  EXPECT_EQ(o.network, 0);
  EXPECT_EQ(o.prefer, 0);
  EXPECT_FALSE(o.tfo);
  EXPECT_FALSE(o.addrReuse);
  EXPECT_EQ(o.resolver, nullptr);

  auto r = std::make_shared<FakeResolver>();
  // Two settings are given twice to show that the later one wins: "wlan0" gives way to "eth1", and
  // preference 4 to 6.
  o = applyOptions({WithInterface("wlan0"), WithIPv4Preferred(), WithIPv6Preferred(), WithOnlySingleStack(true),
                    WithTFO(true), WithAddrReuse(true), WithRoutingMark(9), WithResolver(r), WithInterface("eth1")});
  EXPECT_EQ(o.interfaceName, "eth1");
  EXPECT_EQ(o.prefer, 6);
  EXPECT_EQ(o.network, 4);
  EXPECT_TRUE(o.tfo);
  EXPECT_TRUE(o.addrReuse);
  EXPECT_EQ(o.routingMark, 9);
  EXPECT_EQ(o.resolver, r);

  // WithOption replaces the whole record, defaults included; later options still apply.
  option fixed;
  fixed.prefer = 4;
  // The record in fixed was not built by applyOptions, so its interface is empty and its mark 0.
  // Replacing the whole record drops "eth9", the mark 5 and the earlier WithTFO(true); only the
  // single-stack option, which comes after it, is added on top.
  o = applyOptions({WithTFO(true), WithOption(fixed), WithOnlySingleStack(false)});
  EXPECT_EQ(o.interfaceName, "");
  EXPECT_EQ(o.routingMark, 0);
  EXPECT_FALSE(o.tfo);
  EXPECT_EQ(o.prefer, 4);
  EXPECT_EQ(o.network, 6);

  // A Dialer keeps the defaults of the moment it was made.
  Dialer d = NewDialer({});
  // The new default reaches records built from now on; d.Opt is a copy and still says "eth9".
  DefaultInterface.Store("eth2");
  EXPECT_EQ(d.Opt.interfaceName, "eth9");

  DefaultInterface.Store(oldIf);
  DefaultRoutingMark.store(oldMark);
}

TEST(DialerOptions, SetDialSwitchesStrategiesAndReportsTheSwitch) {
  // Holds only while every earlier test in the process has switched back to the serial strategy.
  EXPECT_FALSE(GetTcpConcurrent());
  SetDial(true);
  EXPECT_TRUE(GetTcpConcurrent());
  SetDial(false);
  EXPECT_FALSE(GetTcpConcurrent());
}

}  // namespace
}  // namespace core::component::dialer
