// The Shadowsocks adapter against ss-server (shadowsocks-libev) on loopback.
#include "core/adapter/outbound/shadowsocks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "testing/echo_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/testing.hpp"
#include "testing/udp_echo.hpp"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::EchoServer;
using testing_support::meta;
using testing_support::roundTrip;
using Bytes = std::vector<uint8_t>;
using testing_support::UdpEcho;

ShadowSocksOption option(uint16_t port, const std::string& cipher, const std::string& password) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = cipher;
  o.Password = password;
  o.UDP = true;
  return o;
}

// ss-server on a free port for one method, TCP and UDP.
struct SsServer {
  SsServer(const std::string& method, const std::string& password)
      : port(testing_support::FreePort()),
        peer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m", method, "-u"}) {
    ready = testing_support::WaitForPort(port);
  }
  uint16_t port;
  testing_support::Peer peer;
  bool ready = false;
};

TEST(ShadowSocksInterop, TCPThroughSsServerForEveryMethodItHas) {
  ASSERT_TRUE(testing_support::RequireProgram("ss-server", "shadowsocks-libev"));
  EchoServer echo;
  for (std::string method : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                             "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-256-cfb", "aes-128-ctr", "aes-256-ctr",
                             "chacha20", "chacha20-ietf", "rc4-md5"}) {
    SsServer server(method, "p@ss word");
    ASSERT_TRUE(server.ready) << method;
    auto ss = NewShadowSocks(option(server.port, method, "p@ss word"));
    ASSERT_TRUE(ss) << method;
    auto c = RunSync((*ss)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
    ASSERT_TRUE(c) << method << ": " << c.error().Message();
    // Large enough for several chunks each way.
    std::string text(70000, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(roundTrip(**c, text), text) << method;
    (void)(*c)->Close();
  }
}

TEST(ShadowSocksInterop, UDPThroughSsServer) {
  ASSERT_TRUE(testing_support::RequireProgram("ss-server", "shadowsocks-libev"));
  UdpEcho echo;
  for (std::string method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb"}) {
    SsServer server(method, "secret");
    ASSERT_TRUE(server.ready);
    auto ss = NewShadowSocks(option(server.port, method, "secret"));
    ASSERT_TRUE(ss);
    auto m = meta("", "127.0.0.1", echo.Port());
    m->NetWork = constant::NetWork::UDP;
    auto pc = RunSync((*ss)->ListenPacketContext(Context::Background(), m, {}));
    ASSERT_TRUE(pc) << pc.error().Message();
    common::net::AddrPort to{common::net::IPv4::loopback(), echo.Port()};
    auto r = RunSync([](PacketConnPtr pc, common::net::AddrPort to) -> Task<Result<std::pair<std::string, common::net::AddrPort>>> {
      Bytes buf(2048);
      for (int attempt = 0; attempt < 5; ++attempt) {
        Bytes msg{'p', 'i', 'n', 'g'};
        (void)co_await pc->WriteTo(msg, to);
        (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
        auto got = co_await pc->ReadFrom(buf);
        if (got) co_return std::pair{std::string(buf.begin(), buf.begin() + got->first), got->second};
      }
      co_return Fail("no answer");
    }(*pc, to));
    ASSERT_TRUE(r) << method << ": " << r.error().Message();
    EXPECT_EQ(r->first, "ping");
    EXPECT_EQ(r->second, to);
    (void)(*pc)->Close();
  }
}

TEST(ShadowSocksAdapter, ConstructionErrors) {
  struct Case {
    std::string cipher, plugin;
    common::value::Mapping opts;
    std::string err;
  } cases[] = {
      {"AES-128-GCM", "", {}, "ss 127.0.0.1:8388 initialize error: shadowsocks: unsupported method AES-128-GCM"},
      {"aes-128-gcm", "obfs", {}, "ss 127.0.0.1:8388 obfs mode error: "},
      {"2022-blake3-aes-128-gcm", "", {}, "ss 127.0.0.1:8388 initialize error: shadowsocks 2022: bad psk: not base64"},
  };
  for (const auto& c : cases) {
    auto o = option(8388, c.cipher, "pw");
    o.Plugin = c.plugin;
    o.PluginOpts = c.opts;
    auto ss = NewShadowSocks(o);
    ASSERT_FALSE(ss) << c.cipher;
    EXPECT_EQ(ss.error().Message(), c.err);
    EXPECT_EQ(ss.error().Message().find("pw"), std::string::npos);
  }
  // Unlisted plugins are ignored; an IPv6 server is bracketed.
  auto o = option(8388, "aes-128-gcm", "pw");
  o.Plugin = "simple-obfs";
  o.Server = "2001:db8::1";
  auto ss = NewShadowSocks(o);
  ASSERT_TRUE(ss);
  EXPECT_EQ((*ss)->Addr(), "[2001:db8::1]:8388");
  EXPECT_FALSE((*ss)->SupportUOT());
  auto noUOT = RunSync((*ss)->ListenPacketOnStreamConn(nullptr, meta("", "127.0.0.1", 53)));
  ASSERT_FALSE(noUOT);
  EXPECT_EQ(noUOT.error().Message(), "no support");
}

}  // namespace
}  // namespace core::adapter::outbound
