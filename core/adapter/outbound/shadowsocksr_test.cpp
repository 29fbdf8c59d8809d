// The ShadowsocksR adapter against the in-tree ShadowsocksR test server.
#include "core/adapter/outbound/shadowsocksr.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/common/task/runtime.hpp"
#include "testing/echo_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/ssr_server.hpp"

namespace core::adapter::outbound {
namespace {

using common::task::RunSync;
using testing_support::EchoServer;
using testing_support::meta;
using testing_support::roundTrip;

ShadowSocksROption option(uint16_t port, const testing_support::SSRServerOptions& o) {
  ShadowSocksROption opt;
  opt.Name = "ssr";
  opt.Server = "127.0.0.1";
  opt.Port = port;
  opt.Password = o.password;
  opt.Cipher = o.cipher;
  opt.Obfs = o.obfs;
  opt.Protocol = o.protocol;
  opt.ProtocolParam = o.protocolParam;
  return opt;
}

std::string text(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(ShadowSocksRAdapter, EveryProtocolWithEveryObfs) {
  EchoServer echo;
  for (std::string obfs : {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth"}) {
    for (std::string protocol :
         {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"}) {
      for (std::string cipher : {"aes-256-cfb", "none"}) {
        testing_support::SSRServerOptions o{cipher, "pw", obfs, protocol, protocol == "auth_aes128_md5" || protocol == "auth_chain_b" ? "42:user-key" : ""};
        testing_support::SSRServer server(o);
        auto ssr = NewShadowSocksR(option(server.Port(), o));
        ASSERT_TRUE(ssr) << ssr.error().Message();
        auto c = RunSync((*ssr)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
        std::string label = obfs + "/" + protocol + "/" + cipher;
        ASSERT_TRUE(c) << label << ": " << c.error().Message();
        auto t = text(20000);
        EXPECT_TRUE(roundTrip(**c, t) == t) << label;
        EXPECT_EQ(server.Accepted(), 1) << label;
        (void)(*c)->Close();
      }
    }
  }
}

TEST(ShadowSocksRAdapter, LargeTransferIsByteIdentical) {
  EchoServer echo;
  testing_support::SSRServerOptions o{"chacha20-ietf", "pw", "http_simple", "auth_aes128_sha1", ""};
  testing_support::SSRServer server(o);
  auto ssr = NewShadowSocksR(option(server.Port(), o));
  ASSERT_TRUE(ssr);
  auto c = RunSync((*ssr)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(c);
  auto t = text(10 << 20);
  EXPECT_TRUE(roundTrip(**c, t) == t);
}

TEST(ShadowSocksRAdapter, TamperedServerChunkFailsTheConnection) {
  EchoServer echo;
  for (std::string protocol : {"auth_sha1_v4", "auth_aes128_md5", "auth_chain_a"}) {
    testing_support::SSRServerOptions o{"aes-128-cfb", "pw", "plain", protocol, "", true};
    testing_support::SSRServer server(o);
    auto ssr = NewShadowSocksR(option(server.Port(), o));
    ASSERT_TRUE(ssr);
    auto c = RunSync((*ssr)->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
    ASSERT_TRUE(c);
    // No byte of the damaged chunk arrives: the round trip gets nothing back.
    EXPECT_EQ(roundTrip(**c, "hello"), "") << protocol;
  }
}

TEST(ShadowSocksRAdapter, ConstructionErrors) {
  struct Case {
    std::string cipher, obfs, protocol, err;
  } cases[] = {
      {"DUMMY", "plain", "origin", "DUMMY is not none or a supported stream cipher in ssr"},
      {"aes-256-gcm", "plain", "origin", "aes-256-gcm is not none or a supported stream cipher in ssr"},
      {"aes-256-cfb", "http-simple", "origin", "ssr 127.0.0.1:1 initialize obfs error: Obfs http-simple not supported"},
      {"aes-256-cfb", "plain", "auth_x", "ssr 127.0.0.1:1 initialize protocol error: protocol auth_x not supported"},
      {"bogus", "plain", "origin", "ssr 127.0.0.1:1 initialize error: cipher not supported"},
  };
  for (const auto& c : cases) {
    auto ssr = NewShadowSocksR(option(1, {c.cipher, "secret-pw", c.obfs, c.protocol, ""}));
    ASSERT_FALSE(ssr) << c.cipher;
    EXPECT_EQ(ssr.error().Message(), c.err);
  }
  EXPECT_TRUE(NewShadowSocksR(option(1, {"none", "pw", "plain", "origin", ""})));
}

}  // namespace
}  // namespace core::adapter::outbound
