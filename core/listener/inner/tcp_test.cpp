/*
 * Sends the core's own HTTP request through a running tunnel to a local server and checks that the
 * rules decide whether it gets there. The handler, rules and proxies are process-wide, so the test
 * clears them at its end.
 */
#include "core/listener/inner/tcp.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/adapter/outbound/reject.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/http/inner.hpp"
#include "core/rules/parser.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"

namespace core::listener::inner {
namespace {

using namespace std::chrono_literals;
namespace task = common::task;

// Returns the raw reply, head and body, up to the first failed read; a connection that ends at
// once gives an empty string.
std::string fetch(uint16_t port) {
  return task::RunSync([](uint16_t port) -> task::Task<std::string> {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // Called through the HTTP component, so the handler that New installed is what gets tested.
    auto c = co_await component::http::HandleTcp(addr, "");
    // HTTP/1.0 without keep-alive lets the server end the connection after the reply, which stops
    // the read loop below.
    const std::string req = "GET /inner HTTP/1.0\r\nHost: " + addr + "\r\n\r\n";
    (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::string out;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }(port));
}

TEST(InnerListener, TheCoresOwnRequestsObeyTheRules) {
  testing_support::HttpServer origin;
  origin.Route("/inner", 200, "inner body");
  tunnel::Start();
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())},
                         {"REJECT", adapter::NewProxy(adapter::outbound::NewReject())}},
                        {});
  // The IN-TYPE rule stands before the catch-all reject, so the body arrives only when the
  // connection carries the inner type.
  tunnel::UpdateRules({*rules::ParseRule("IN-TYPE", "INNER", "DIRECT", {}, nullptr),
                       *rules::ParseRule("MATCH", "", "REJECT", {}, nullptr)},
                      nullptr, {});
  New(tunnel::TCPIn());
  testing_support::LogCapture log;
  EXPECT_NE(fetch(origin.Port()).find("inner body"), std::string::npos);
  bool line = false;
  // The log line may come later than the body: up to 100 polls 20 ms apart wait about 2 s.
  for (int i = 0; i < 100 && !line; i++) {
    for (const auto& ev : log.Take()) {
      line = line || ev.Payload == "[TCP] vorla.zeph --> 127.0.0.1:" + std::to_string(origin.Port()) +
                                       " match InType(INNER) using DIRECT";
    }
    if (!line) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(line);
  // A rule that rejects the core's connection leaves it at its end.
  tunnel::UpdateRules({*rules::ParseRule("MATCH", "", "REJECT", {}, nullptr)}, nullptr, {});
  EXPECT_EQ(fetch(origin.Port()), "");
  New(nullptr);
  tunnel::UpdateRules({}, nullptr, {});
  tunnel::UpdateProxies({}, {});
}

}  // namespace
}  // namespace core::listener::inner
