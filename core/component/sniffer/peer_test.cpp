// The dispatcher on real sockets: curl's own ClientHello and request, and a protocol in which
// the server speaks first, on a port the sniffer serves.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/common/net/relay.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/context.hpp"
#include "core/component/sniffer/dispatcher.hpp"
#include "testing/testing.hpp"

namespace core::component::sniffer {
namespace {

using namespace std::chrono_literals;
using constant::Metadata;
using constant::sniffer::Type;
namespace task = common::task;

net::AddrPort loopback(uint16_t port = 0) { return {net::IP(net::IPv4::loopback()), port}; }

std::unique_ptr<net::TcpListener> listen() {
  auto l = net::ListenTcp(loopback());
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  return std::move(*l);
}

// The record the tunnel would build for a connection accepted on the listener: addresses only.
Metadata recordOf(const net::Conn& c) {
  Metadata m;
  m.NetWork = constant::NetWork::TCP;
  const auto remote = c.RemoteAddr().ip.value_or(loopback());
  const auto local = c.LocalAddr().ip.value_or(loopback());
  m.SrcIP = remote.addr;
  m.SrcPort = std::to_string(remote.port);
  m.DstIP = local.addr;
  m.DstPort = std::to_string(local.port);
  return m;
}

// Accepts one connection, peeks through a BufferedConn and sniffs it, then closes it.
Task<Result<Metadata>> sniffOne(net::TcpListener& l, SnifferDispatcher& d) {
  auto c = co_await l.Accept();
  if (!c) co_return Fail(c.error());
  auto bc = net::NewBufferedConn(*c);
  Metadata m = recordOf(*bc);
  co_await d.TCPSniff(*bc, m);
  (void)bc->Close();
  co_return m;
}

// Runs curl against the listener and returns the record its connection ended up with.
Metadata sniffCurl(const std::vector<std::string>& args, net::TcpListener& l, SnifferDispatcher& d) {
  std::vector<std::string> argv = {"curl", "-s", "-k", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::Peer curl(argv);
  auto f = boost::asio::co_spawn(task::NewStrand(), sniffOne(l, d), boost::asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) {
    (void)l.Close();  // Accept fails, so the task ends before the listener goes
    f.wait();
    ADD_FAILURE() << "curl never connected";
    return {};
  }
  auto m = f.get();
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  return m.value_or(Metadata{});
}

TEST(SnifferPeers, CurlClientHelloAndRequest) {
  if (!testing_support::RequireProgram("curl", "curl")) return;
  auto l = listen();
  const std::string port = std::to_string(l->LocalAddr().port);
  const uint16_t p = l->LocalAddr().port;
  auto d = NewSnifferDispatcher(
      {{Type::TLS, {.OverrideDest = true, .Ports = {{p, p}}}}, {Type::HTTP, {.OverrideDest = true, .Ports = {{p, p}}}}},
      nullptr, nullptr, false, true);
  ASSERT_TRUE(d.has_value());

  Metadata tls =
      sniffCurl({"--resolve", "sni.curl.test:" + port + ":127.0.0.1", "https://sni.curl.test:" + port + "/"}, *l, **d);
  EXPECT_EQ(tls.SniffHost, "sni.curl.test");
  EXPECT_EQ(tls.Host, "sni.curl.test");
  EXPECT_EQ(tls.DNSMode, constant::DNSMode::Normal);

  Metadata http = sniffCurl(
      {"--resolve", "Host.Curl.Test:" + port + ":127.0.0.1", "http://Host.Curl.Test:" + port + "/index.html"}, *l, **d);
  EXPECT_EQ(http.SniffHost, "host.curl.test");
  EXPECT_EQ(http.Host, "host.curl.test");
}

// A server that greets first, then echoes what it reads until the client leaves.
Task<void> bannerServer(std::shared_ptr<net::TcpListener> l, std::string banner) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(banner.data()), banner.size()));
  uint8_t buf[256];
  while (auto n = co_await (*c)->Read(buf)) {
    if (!co_await (*c)->Write(std::span(buf, *n))) break;
  }
  (void)(*c)->Close();
}

// The front of the tunnel: sniff, then dial the server and relay. The record goes to `out`.
Task<void> front(std::shared_ptr<net::TcpListener> l, SnifferDispatcherPtr d, net::AddrPort server,
                 std::shared_ptr<std::promise<Metadata>> out) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto bc = net::NewBufferedConn(*c);
  Metadata m = recordOf(*bc);
  co_await d->TCPSniff(*bc, m);
  out->set_value(m);
  auto up = co_await net::DialTcp(task::Context::Background(), server);
  if (!up) {
    (void)bc->Close();
    co_return;
  }
  co_await net::Relay(bc, *up);
}

TEST(SnifferPeers, ServerSpeaksFirstOnASniffedPort) {
  std::shared_ptr<net::TcpListener> server = listen();
  std::shared_ptr<net::TcpListener> frontL = listen();
  const uint16_t p = frontL->LocalAddr().port;
  auto d = NewSnifferDispatcher({{Type::TLS, {.Ports = {{p, p}}}}, {Type::HTTP, {.Ports = {{p, p}}}}}, nullptr, nullptr,
                                false, true);
  ASSERT_TRUE(d.has_value());
  const std::string banner = "220 banner.test ESMTP ready\r\n";
  task::Spawn(bannerServer(server, banner), "banner server");
  auto sniffed = std::make_shared<std::promise<Metadata>>();
  auto record = sniffed->get_future();
  task::Spawn(front(frontL, *d, server->LocalAddr(), sniffed), "front");

  // The client listens first: the banner comes through the front once the sniff gave up. Then
  // it talks, and the echo shows that the connection goes on both ways.
  const std::string hello = "HELO client.test\r\n";
  std::string got = task::RunSync([](uint16_t port, std::string banner, std::string hello) -> Task<std::string> {
    auto c = co_await net::DialTcp(task::Context::Background(), loopback(port));
    if (!c) co_return "dial: " + c.error().Message();
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    std::string text;
    auto readUntil = [&](size_t want) -> Task<bool> {
      uint8_t buf[256];
      while (text.size() < want) {
        auto n = co_await (*c)->Read(buf);
        if (!n) {
          text += " [" + n.error().Message() + "]";
          co_return false;
        }
        text.append(reinterpret_cast<const char*>(buf), *n);
      }
      co_return true;
    };
    if (!co_await readUntil(banner.size())) co_return text;
    if (!co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()))) {
      co_return text + " [write failed]";
    }
    co_await readUntil(banner.size() + hello.size());
    (void)(*c)->Close();
    co_return text;
  }(p, banner, hello));
  EXPECT_EQ(got, banner + hello);

  ASSERT_EQ(record.wait_for(20s), std::future_status::ready);
  const Metadata m = record.get();
  EXPECT_EQ(m.SniffHost, "");
  EXPECT_EQ(m.Host, "");
}

}  // namespace
}  // namespace core::component::sniffer
