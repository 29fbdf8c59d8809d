/*
 * Checks the HTTP adapter from the outside: what it writes to a proxy, how it reads the answer and
 * which errors reach the caller. Most tests pair it with FakeProxy, which records one request
 * head, sends a canned response and then echoes, so a test can look at both ends of the exchange.
 * The interop tests repeat the main paths against real programs, plain and inside TLS, and return
 * early when a program is not available. The last part goes one level up and builds adapters from
 * YAML entries.
 */
#include "core/adapter/outbound/http.hpp"

#include "core/adapter/parser.hpp"
#include "core/adapter/outbound/yaml_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core/common/format/format.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/http/http.hpp"
#include "testing/echo_server.hpp"
#include "testing/proxy_peers.hpp"
#include "testing/proxy_servers.hpp"
#include "testing/testing.hpp"

namespace core::adapter::outbound {
namespace {

using testing_support::Tinyproxy;

using namespace std::chrono_literals;
using common::task::RunSync;
using testing_support::EchoServer;
using testing_support::meta;
using testing_support::readSome;
using testing_support::roundTrip;
using testing_support::TlsFront;

// The smallest usable configuration: no TLS, credentials or headers. Tests add just the setting
// they are about.
HttpOption option(uint16_t port) {
  HttpOption o;
  o.Name = "http";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

// A proxy that answers the first request head with a fixed response, then echoes.
class FakeProxy {
 public:
  // The socket is listening before the constructor returns, so a client may connect even if the
  // serving task has not run yet.
  explicit FakeProxy(std::string response) {
    // The serving task shares the listener and the promise: it may still be finishing its accept
    // after the fixture is gone.
    listener_ = std::move(*net::ListenTcp(net::AddrPort{net::IPv4::loopback(), 0}));
    common::task::Spawn(serve(listener_, std::move(response), request_), "fake proxy");
  }
  ~FakeProxy() { (void)listener_->Close(); }
  uint16_t Port() const { return listener_->LocalAddr().port; }
  // The request head the proxy received.
  std::string Request() {
    // A promise hands out its future only once, so Request may be called once per proxy; a second
    // call throws. The wait is bounded, so a request that never arrives gives "(none)" and not a
    // hung test.
    auto f = request_->get_future();
    return f.wait_for(10s) == std::future_status::ready ? f.get() : std::string("(none)");
  }

 private:
  // Static and with its parameters by value: the coroutine frame owns what it uses and never
  // touches the fixture. It accepts one connection and then ends.
  static Task<void> serve(std::shared_ptr<net::TcpListener> l, std::string response,
                          std::shared_ptr<std::promise<std::string>> request) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    std::string head;
    std::vector<uint8_t> buf(4096);
    // The head may arrive in several reads. The search covers all text gathered so far, so an end
    // marker split between two reads is still found.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await (*c)->Read(buf);
      if (!n) co_return;
      head.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // Published before the response is sent, so Request works for a proxy that never answers too.
    request->set_value(head);
    if (response.empty()) {  // never answers
      (void)co_await (*c)->Read(buf);
      // The read before this keeps c alive; returning at once would drop the connection, and the
      // client would see an end of stream in place of silence.
      co_return;
    }
    if (!co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(response.data()), response.size()))) co_return;
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      // Echoes exactly the bytes read until either side fails, for example when the client closes.
      if (!n || !co_await (*c)->Write(std::span(buf).first(*n))) break;
    }
  }

  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<std::promise<std::string>> request_ = std::make_shared<std::promise<std::string>>();
};

TEST(HttpAdapter, StatusOfTheConnectResponse) {
  struct Case {
    std::string response;
    std::string want;  // "" for success
  };
  // Only 200 opens the tunnel. 204 is a success code in HTTP but lands in the general branch below
  // 500, while 503 is reported with its number and reason phrase. The first two rows show that
  // neither the version nor the phrase matters for a 200.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 Whatever You Like\r\nProxy-Agent: x\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "can not connect remote err code: 403"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    // A new proxy for each case, since one serves a single connection.
    FakeProxy proxy(c.response);
    auto h = *NewHttp(option(proxy.Port()));
    auto r = RunSync(h->DialContext(Context::Background(), meta("example.org", "", 443), {}));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->Chains(), (constant::Chain{"http"}));
      EXPECT_EQ(roundTrip(**r, "ping"), "ping");
    } else {
      ASSERT_FALSE(r) << c.response;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(HttpAdapter, RequestHead) {
  FakeProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
  auto o = option(proxy.Port());
  o.UserName = "user";
  o.Password = "pa:ss";
  // Lower-case keys show that names are sent in canonical form. A configured user-agent replaces
  // the default, whereas proxy-connection is added beside the fixed one, so both values are
  // expected below.
  o.Headers = {{"x-custom-header", "one"},
               {"user-agent", "tester/1"},
               {"proxy-connection", "close"},
               {"x-injected", "a\r\nEvil: yes"}};
  auto h = *NewHttp(o);
  // The destination is an address without a host name; the brackets expected in the head come from
  // joining an IPv6 address with its port.
  auto r = RunSync(h->DialContext(Context::Background(), meta("", "2001:db8::1", 443), {}));
  ASSERT_TRUE(r) << r.error().Message();
  auto head = proxy.Request();
  // rfind with position 0 can match only at the start, so this is a prefix test: request line,
  // Host and User-Agent must come first and in this order, ahead of the sorted headers.
  EXPECT_EQ(head.rfind("CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nUser-Agent: tester/1\r\n", 0),
            0u)
      << head;
  EXPECT_NE(head.find("\r\nX-Custom-Header: one\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nProxy-Connection: close\r\n"), std::string::npos) << head;
  // The encoded text is user:pa:ss. The colon inside the password is sent as it is, because Basic
  // credentials are split at the first one.
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"), std::string::npos) << head;
  // A line break inside a configured value cannot start a header of its own.
  EXPECT_NE(head.find("\r\nX-Injected: a  Evil: yes\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nEvil:"), std::string::npos) << head;
}

// A target that metadata from elsewhere (a rule, a resolver, a plain struct) let through with
// request-splitting bytes is refused before anything is written to the proxy.
TEST(HttpAdapter, TargetWithLineBreaksOrSpacesIsRefused) {
  // Each host holds a byte of 0x20 or below, which connectRequest refuses. The length 3 is needed
  // for the NUL case: without it the string would end after "a".
  for (const std::string& host :
       std::vector<std::string>{"a.test\r\nX-Injected: 1", "a.test\nb", "a b.test", std::string("a\0b", 3), "a\tb"}) {
    FakeProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
    auto h = *NewHttp(option(proxy.Port()));
    auto r = RunSync(h->DialContext(Context::Background(), meta(host, "", 443), {}));
    ASSERT_FALSE(r) << host;
    EXPECT_TRUE(r.error().Message().find("invalid CONNECT target") != std::string::npos) << r.error().Message();
  }
}

TEST(HttpAdapter, OnlyUserNameSendsNoAuthorization) {
  FakeProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  auto o = option(proxy.Port());
  o.UserName = "user";
  // Credentials are sent only when both parts are non-empty, so this request goes out without them
  // and the proxy's 407 is what the caller gets.
  auto r = RunSync((*NewHttp(o))->DialContext(Context::Background(), meta("example.org", "", 80), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "HTTP need auth");
  EXPECT_EQ(proxy.Request().find("Proxy-Authorization"), std::string::npos);
}

TEST(HttpAdapter, BytesRightAfterTheResponseHeadComeFirst) {
  // Response and banner leave in one write, so the adapter may read banner bytes along with the
  // head. It then has to return the buffered stream, or those bytes would be lost.
  FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-banner\r\n");
  auto h = *NewHttp(option(proxy.Port()));
  auto r = RunSync(h->DialContext(Context::Background(), meta("example.org", "", 22), {}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(readSome(**r), "SSH-2.0-banner\r\n");
  // With the held-back bytes used up, reads must carry on from the connection itself.
  EXPECT_EQ(roundTrip(**r, "after"), "after");
}

TEST(HttpAdapter, ConnectIsBoundToTheCallersContext) {
  FakeProxy proxy("");  // takes the request and never answers
  auto h = *NewHttp(option(proxy.Port()));
  // The deadline passes while the adapter waits for the response head. cancel runs after the dial
  // has returned, so the error can come only from the timeout.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto r = RunSync(h->DialContext(ctx, meta("example.org", "", 443), {}));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::errors::ErrDeadlineExceeded) << r.error().Message();
}

TEST(HttpAdapter, UnreachableServer) {
  auto h = *NewHttp(option(testing_support::FreePort()));
  auto r = RunSync(h->DialContext(Context::Background(), meta("example.org", "", 443), {}));
  ASSERT_FALSE(r);
  // Only the prefix is compared; the text after it describes the failed connect itself.
  EXPECT_EQ(r.error().Message().rfind(h->Addr() + " connect error: ", 0), 0u) << r.error().Message();
}

TEST(HttpAdapter, Basics) {
  // Nothing listens for this test: address, type and the UDP refusal need no connection to the
  // server.
  auto h = *NewHttp(option(8080));
  EXPECT_EQ(h->Addr(), "127.0.0.1:8080");
  EXPECT_EQ(h->Type(), AdapterType::Http);
  EXPECT_FALSE(h->SupportUDP());
  EXPECT_TRUE(h->SupportWithDialer());
  auto pc = RunSync(h->ListenPacketContext(Context::Background(), meta("example.org", "", 53), {}));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "no support");

  auto bad = option(443);
  bad.TLS = true;
  // Two bytes, where a SHA-256 fingerprint has 32. It is refused while the adapter is built,
  // before any dial.
  bad.Fingerprint = "00:11";
  auto r = NewHttp(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fingerprint string length error,need sha256 fingerprint");
  bad.TLS = false;  // without TLS the fingerprint plays no part
  EXPECT_TRUE(NewHttp(bad));

  EXPECT_EQ(component::http::CanonicalHeaderKey("x-FORWARDED-for"), "X-Forwarded-For");
  // A blank is not allowed in a header name, so the key comes back unchanged.
  EXPECT_EQ(component::http::CanonicalHeaderKey("bad key"), "bad key");
}

TEST(HttpAdapterInterop, Tinyproxy) {
  if (!testing_support::RequireProgram("tinyproxy", "tinyproxy")) return;
  EchoServer echo;
  {
    // This instance asks for no login; the one after the block does.
    Tinyproxy proxy(false);
    auto h = *NewHttp(option(proxy.Port()));
    auto r = RunSync(h->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(roundTrip(**r, "through tinyproxy"), "through tinyproxy");
  }
  Tinyproxy proxy(true);
  struct Case {
    std::string user, pass, want;
  };
  // A user name without a password sends no authorization header, so the proxy answers as it does
  // to no login at all.
  const Case cases[] = {
      {"user", "s3cret", ""},
      // tinyproxy answers a wrong login with 401, a missing one with 407.
      {"user", "wrong", "can not connect remote err code: 401"},
      {"user", "", "HTTP need auth"},
      {"", "", "HTTP need auth"},
  };
  for (const auto& c : cases) {
    auto o = option(proxy.Port());
    o.UserName = c.user;
    o.Password = c.pass;
    // The name goes to the proxy inside the CONNECT request, so it is tinyproxy that resolves
    // localhost.
    auto r = RunSync((*NewHttp(o))->DialContext(Context::Background(), meta("localhost", "", echo.Port()), {}));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(roundTrip(**r, "authorized"), "authorized");
    } else {
      ASSERT_FALSE(r) << c.user << ":" << c.pass;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(HttpAdapterInterop, TinyproxyBehindStunnel) {
  if (!testing_support::RequireProgram("tinyproxy", "tinyproxy") ||
      !testing_support::RequireProgram("stunnel4", "stunnel4") ||
      !testing_support::RequireProgram("openssl", "openssl")) {
    return;
  }
  EchoServer echo;
  Tinyproxy proxy(true);
  // Takes TLS connections and passes their content to the proxy, so CONNECT and its login travel
  // inside TLS.
  TlsFront front(proxy.Port());
  ASSERT_TRUE(front.Ready());

  auto o = option(front.Port());
  o.UserName = "user";
  o.Password = "s3cret";
  o.TLS = true;
  // The front's certificate is self-signed and would fail normal verification.
  o.SkipCertVerify = true;
  auto r = RunSync((*NewHttp(o))->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(roundTrip(**r, "inside tls"), "inside tls");

  // The pin alone decides.
  o.SkipCertVerify = false;
  o.Fingerprint = front.Fingerprint();
  r = RunSync((*NewHttp(o))->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(roundTrip(**r, "pinned"), "pinned");

  // 64 hex digits make 32 bytes, a well-formed pin that does not match. NewHttp accepts it, and
  // the failure comes from the handshake as a connect error.
  o.Fingerprint = std::string(64, 'a');
  r = RunSync((*NewHttp(o))->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind(Sprintf("127.0.0.1:%d connect error: ", front.Port()), 0), 0u)
      << r.error().Message();

  // A self-signed certificate is not trusted without the skip or a pin.
  o.Fingerprint.clear();
  r = RunSync((*NewHttp(o))->DialContext(Context::Background(), meta("", "127.0.0.1", echo.Port()), {}));
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace core::adapter::outbound

namespace core::adapter {
namespace {

TEST(ParseProxy, HttpAndSocks5Entries) {
  // Runs the whole path from YAML text to a finished adapter, without any connection.
  auto parse = [](const std::string& text) { return ParseProxy(outbound::yaml(text)); };
  auto h = parse(
      "type: http\nname: h\nserver: 10.0.0.1\nport: 3128\nusername: u\npassword: p\n"
      "headers: {x-a: b}\ninterface_name: eth9\n");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*h)->Type(), constant::AdapterType::Http);
  EXPECT_EQ((*h)->Addr(), "10.0.0.1:3128");
  EXPECT_FALSE((*h)->SupportUDP());

  // The server is written without brackets; Addr adds them so that the port stays distinct from
  // the IPv6 address.
  auto s = parse("type: socks5\nname: s\nserver: ::1\nport: 1080\nudp: true\nip-version: ipv6\n");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Type(), constant::AdapterType::Socks5);
  EXPECT_EQ((*s)->Addr(), "[::1]:1080");
  EXPECT_TRUE((*s)->SupportUDP());

  // An unusable fingerprint with TLS on fails the entry while it is parsed, not at the first dial.
  auto bad = parse("type: socks5\nname: s\nserver: a.example\nport: 1080\ntls: true\nfingerprint: xyz\n");
  ASSERT_FALSE(bad);
  // The server is left out, and unlike the fields marked omitempty it is required.
  auto missing = parse("type: http\nname: h\nport: 3128\n");
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace core::adapter
