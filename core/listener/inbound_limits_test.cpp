// The time limits of the inbounds: a client that starts a handshake or request head and never
// finishes it is let go within the handshake limit, and a kept-alive HTTP connection that sends
// no further request within the idle limit.
#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/common/net/tcp.hpp"
#include "core/listener/http/http.hpp"
#include "core/listener/mixed/mixed.hpp"
#include "core/listener/socks/socks.hpp"
#include "core/rules/parser.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/http_server.hpp"

namespace core::listener {
namespace {

using namespace std::chrono_literals;
namespace task = common::task;
namespace net = common::net;

// Sends text, then after idle reads what is left to read: true when the connection is still
// open (the read times out instead of ending).
bool stillOpenAfter(const std::string& addr, const std::string& text, std::chrono::seconds idle) {
  auto c = task::RunSync(net::DialTcp(task::Context::Background(), *net::ParseAddrPort(addr)));
  if (!c) return false;
  (void)task::RunSync((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  std::this_thread::sleep_for(idle);
  return task::RunSync([](net::ConnPtr c) -> task::Task<bool> {
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) co_return n.error() != common::errors::ErrEOF;
    }
  }(*c));
}

TEST(InboundLimits, AnUnfinishedHeadIsLetGo) {
  tunnel::Start();
  auto h = *http::Listener::New("127.0.0.1:0", tunnel::TCPIn(), {});
  auto s = *socks::Listener::New("127.0.0.1:0", tunnel::TCPIn(), {});
  auto m = *mixed::Listener::New("127.0.0.1:0", tunnel::TCPIn(), {});
  bool httpOpen = true, socksOpen = true, mixedOpen = true;
  const auto after = handshakeTimeout + 2s;
  std::thread a([&] { httpOpen = stillOpenAfter(h->Address(), "G", after); });
  std::thread b([&] { socksOpen = stillOpenAfter(s->Address(), "\x05", after); });
  std::thread c([&] { mixedOpen = stillOpenAfter(m->Address(), "GET / HTTP/1.1\r\n", after); });
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(socksOpen);
  EXPECT_FALSE(httpOpen);
  EXPECT_FALSE(mixedOpen);
  (void)h->Close();
  (void)s->Close();
  (void)m->Close();
}

TEST(InboundLimits, AnIdleKeptAliveConnectionIsLetGo) {
  tunnel::Start();
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  tunnel::UpdateRules({*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr)}, nullptr, {});
  testing_support::HttpServer origin;
  origin.Route("/r", 200, "body");
  auto h = *http::Listener::New("127.0.0.1:0", tunnel::TCPIn(), {});
  const std::string req =
      "GET " + origin.Url("/r") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  EXPECT_FALSE(stillOpenAfter(h->Address(), req, keepAliveIdleTimeout + 3s));
  EXPECT_EQ(origin.Hits("/r"), 1);
  (void)h->Close();
  tunnel::UpdateRules({}, nullptr, {});
  tunnel::UpdateProxies({}, {});
}

}  // namespace
}  // namespace core::listener
