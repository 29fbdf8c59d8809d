#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/common/net/tcp.hpp"
#include "core/component/dialer/dialer.hpp"
#include "testing/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/testing.hpp"

namespace core::component::dialer {
namespace {

namespace net = common::net;
namespace task = common::task;
using testing_support::InNetns;
using testing_support::RerunInNetns;
using testing_support::Sh;

std::string boundDevice(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  return std::string(name, strnlen(name, len));
}

int socketMark(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &v, &len), 0);
  return v;
}

int udpHandle(const PacketConnPtr& pc) { return std::dynamic_pointer_cast<net::UdpConn>(pc)->Socket().native_handle(); }

// Runs in a network namespace of its own: a global address on lo to dial, and a veth pair
// whose end v0 nothing can be reached through.
TEST(InterfaceBindingNetns, SocketsAreBoundToTheNamedInterface) {
  if (!InNetns()) return RerunInNetns();
  ASSERT_TRUE(testing_support::RequireProgram("ip", "iproute2"));
  ASSERT_TRUE(
      Sh("ip link set lo up && ip addr add 10.9.0.5/32 dev lo && "
         "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up"));
  auto l = net::ListenTcp(*net::ParseAddrPort("10.9.0.5:0"));
  ASSERT_TRUE(l);
  const std::string addr = (*l)->LocalAddr().String();
  const Context bg = Context::Background();

  // A global destination: bound (and marked).
  auto c = task::RunSync(DialContext(bg, "tcp", addr, {WithInterface("lo"), WithRoutingMark(7)}));
  ASSERT_TRUE(c) << c.error().Message();
  auto tcp = std::dynamic_pointer_cast<net::TcpConn>(*c);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(boundDevice(tcp->NativeHandle()), "lo");
  EXPECT_EQ(socketMark(tcp->NativeHandle()), 7);

  // The default interface is where every dial starts from.
  DefaultInterface.Store("lo");
  auto byDefault = task::RunSync(DialContext(bg, "tcp4", addr));
  DefaultInterface.Store("");
  ASSERT_TRUE(byDefault) << byDefault.error().Message();
  EXPECT_EQ(boundDevice(std::dynamic_pointer_cast<net::TcpConn>(*byDefault)->NativeHandle()), "lo");

  // A loopback destination is left unbound: bound to v0 it could not be reached at all.
  auto local = net::ListenTcp(*net::ParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(local);
  auto lc = task::RunSync(DialContext(bg, "tcp", (*local)->LocalAddr().String(), {WithInterface("v0")}));
  ASSERT_TRUE(lc) << lc.error().Message();
  EXPECT_EQ(boundDevice(std::dynamic_pointer_cast<net::TcpConn>(*lc)->NativeHandle()), "");

  // A packet socket on any address is bound; one on an explicit unspecified address is not.
  auto any = task::RunSync(ListenPacket(bg, "udp", "", {WithInterface("v0")}));
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ(boundDevice(udpHandle(*any)), "v0");
  auto anyPort = task::RunSync(ListenPacket(bg, "udp4", ":0", {WithInterface("v0"), WithAddrReuse(true)}));
  ASSERT_TRUE(anyPort) << anyPort.error().Message();
  EXPECT_EQ(boundDevice(udpHandle(*anyPort)), "v0");
  auto explicitAny = task::RunSync(ListenPacket(bg, "udp4", "0.0.0.0:0", {WithInterface("v0")}));
  ASSERT_TRUE(explicitAny) << explicitAny.error().Message();
  EXPECT_EQ(boundDevice(udpHandle(*explicitAny)), "");

  // A name the system does not have fails the dial and the listen.
  auto missing = task::RunSync(DialContext(bg, "tcp4", addr, {WithInterface("nope0")}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "interface not found");
  auto missingListen = task::RunSync(ListenPacket(bg, "udp", "", {WithInterface("nope0")}));
  ASSERT_FALSE(missingListen);
  EXPECT_EQ(missingListen.error().Message(), "interface not found");
}

// Without CAP_NET_ADMIN the mark is refused: the dial goes on unmarked and the warning is
// logged once, however many sockets ask for a mark.
TEST(RoutingMarkUserns, RefusedMarkWarnsOnceAndTheDialGoesOn) {
  if (!InNetns()) return testing_support::RerunInUserns();
  testing_support::LogCapture log;
  auto l = net::ListenTcp(*net::ParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(l);
  for (int i = 0; i < 2; ++i) {
    auto c = task::RunSync(DialContext(Context::Background(), "tcp", (*l)->LocalAddr().String(), {WithRoutingMark(7)}));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(socketMark(std::dynamic_pointer_cast<net::TcpConn>(*c)->NativeHandle()), 0);
  }
  auto pc = task::RunSync(ListenPacket(Context::Background(), "udp", "", {WithRoutingMark(7)}));
  ASSERT_TRUE(pc) << pc.error().Message();
  int warnings = 0;
  for (const auto& ev : log.Take()) {
    if (ev.Payload == "Routing mark on socket is not supported on current platform") ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace core::component::dialer
