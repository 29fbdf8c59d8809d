/*
 * Runs a TUIC server inside the test process whose handlers play the destination themselves, so no
 * onward connection is made. The options are filled in, offered to the caller for changes and
 * moved into the new server, whose serving loop is then spawned. Each TCP connection or UDP packet
 * it hands over gets a coroutine of its own.
 */
#include "testing/tuic_server.hpp"

#include "testing/quic_server.hpp"

namespace testing_support {

namespace {

namespace net = core::common::net;
using core::common::task::Spawn;
using core::common::task::Task;

Task<void> echo(net::ConnPtr c) {
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->Close();
}

Task<void> pong(std::shared_ptr<core::constant::UDPPacket> p) {
  std::string reply = "pong:" + std::string(p->Data().begin(), p->Data().end());
  (void)co_await p->WriteBack({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()},
                              {net::IPv4({9, 9, 9, 9}), 53});
}

// Takes the shared_ptr by value: the coroutine frame keeps the server alive while Serve runs, even
// if the test drops its own pointer.
Task<void> serve(std::shared_ptr<tuic::Server> s) { (void)co_await s->Serve(); }

}  // namespace

core::Result<std::shared_ptr<tuic::Server>> StartTuicEchoServer(const Certificate& cert,
                                                                std::vector<tuic::Token> tokens,
                                                                const std::function<void(tuic::ServerOption&)>& tweak) {
  tuic::ServerOption opt;
  opt.QuicConfig = QuicServerConfig(cert, {"h3"});
  opt.QuicConfig.EnableDatagrams = true;
  opt.Tokens = std::move(tokens);
  opt.AuthenticationTimeout = std::chrono::seconds(20);
  opt.HandleTcpFn = [](net::ConnPtr conn, core::transport::socks5::Addr target) -> core::Status {
    if (target.String().ends_with(":9")) return core::Fail("refused");
    Spawn(echo(std::move(conn)), "test echo");
    return {};
  };
  opt.HandleUdpFn = [](core::transport::socks5::Addr, std::shared_ptr<core::constant::UDPPacket> p) -> core::Status {
    Spawn(pong(std::move(p)), "test pong");
    return {};
  };
  // Called after the defaults are set, so the caller's values win.
  if (tweak) tweak(opt);
  auto s = tuic::Server::New(std::move(opt), QuicClientSocket());
  if (!s) return core::Fail(s.error());
  Spawn(serve(*s), "tuic test server");
  return *s;
}

}  // namespace testing_support
