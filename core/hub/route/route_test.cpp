#include "core/hub/route/route.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/json.hpp>

#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/geodata/files.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/config/config.hpp"
#include "core/constant/path.hpp"
#include "core/hub/executor/executor.hpp"
#include "core/hub/route/server.hpp"
#include "core/hub/route/stream.hpp"
#include "core/listener/listener.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/tunnel.hpp"
#include "testing/fake_resolver.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/rest_client.hpp"
#include "testing/testing.hpp"

namespace core::hub::route {
namespace {

namespace json = boost::json;
using testing_support::Headers;
using testing_support::HttpCall;
using testing_support::WsClient;

// A controller of its own on 127.0.0.1, port chosen by the system.
class Controller {
 public:
  explicit Controller(RouterSettings settings = {}) : server_(std::make_shared<Server>(std::move(settings))) {
    auto st = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    port_ = server_->Addr()->port;
    common::task::Spawn(serve(server_), "test controller");
  }
  ~Controller() { server_->Close(); }
  uint16_t Port() const { return port_; }

 private:
  static common::task::Task<void> serve(std::shared_ptr<Server> s) { (void)co_await s->Serve(); }
  std::shared_ptr<Server> server_;
  uint16_t port_ = 0;
};

json::value parse(const std::string& s) { return json::parse(s); }

void apply(const std::string& document) {
  auto cfg = config::Parse(document);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  executor::ApplyConfig(**cfg, true);
}

TEST(RouteServer, RepliesFollowTheConventions) {
  Controller c;
  auto hello = HttpCall(c.Port(), "GET", "/");
  EXPECT_EQ(hello.status, 200u);
  EXPECT_EQ(hello.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(hello.body, "{\"hello\":\"vorla.zeph\"}\n");
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/version").body, "{\"version\":\"alpha-\",\"zeph\":true}\n");

  // The router answers unknown paths and methods itself, without a body.
  auto missing = HttpCall(c.Port(), "GET", "/nowhere");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.body.empty());
  auto wrongMethod = HttpCall(c.Port(), "POST", "/version");
  EXPECT_EQ(wrongMethod.status, 405u);
  EXPECT_TRUE(wrongMethod.body.empty());
  // Without the debug flag there is no "/debug".
  EXPECT_EQ(HttpCall(c.Port(), "PUT", "/debug/gc").status, 404u);

  json::object o;
  o["m"] = "<a & b>";
  EXPECT_EQ(EncodeJSON(o), "{\"m\":\"\\u003ca \\u0026 b\\u003e\"}");
  EXPECT_FALSE(DecodeBody("").has_value());
  EXPECT_FALSE(DecodeBody("{\"a\":").has_value());
  auto trailing = DecodeBody("{\"a\":1} garbage");
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(trailing->as_object().at("a").as_int64(), 1);
}

// A client that sends part of a head, or keeps a connection idle between requests, is let go
// within the controller's limits; one that is quick gets its answers.
TEST(RouteServer, SlowAndIdleClientsAreLetGo) {
  namespace net = common::net;
  using namespace std::chrono_literals;
  headLimit = 300ms;
  idleLimit = 300ms;
  Controller c;
  const auto addr = *net::ParseAddrPort("127.0.0.1:" + std::to_string(c.Port()));
  // What the connection gives after `sent`: the answer's first bytes, then how it ended.
  auto exchange = [&](std::string sent) {
    return common::task::RunSync([](net::AddrPort a, std::string sent) -> common::task::Task<std::string> {
      auto conn = co_await net::DialTcp(common::task::Context::Background(), a);
      if (!conn) co_return "dial failed";
      (void)co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
      // Far longer than the limits: a connection still open by then was not let go.
      (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
      std::string got;
      std::vector<uint8_t> b(4096);
      for (;;) {
        auto n = co_await (*conn)->Read(b);
        if (!n) {
          got += n.error() == common::errors::ErrEOF ? "<closed>" : "<" + n.error().Message() + ">";
          break;
        }
        got.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      (void)(*conn)->Close();
      co_return got;
    }(addr, std::move(sent)));
  };
  EXPECT_EQ(exchange("G"), "<closed>") << "one byte of a head";
  const std::string idle = exchange("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(idle.rfind("HTTP/1.1 200", 0), 0u) << idle;
  EXPECT_TRUE(idle.ends_with("<closed>")) << "an idle kept-alive connection: " << idle;
  headLimit = 10s;
  idleLimit = 30s;
}

TEST(RouteServer, DebugAreaWithTheFlag) {
  Controller c(RouterSettings{.debug = true});
  auto gc = HttpCall(c.Port(), "PUT", "/debug/gc");
  EXPECT_EQ(gc.status, 200u);
  EXPECT_TRUE(gc.body.empty());
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/debug/vars").status, 200u);
}

// curl's output for a command line ("" when it cannot run).
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(RouteServer, ServesOverTLSWithAGeneratedCertificate) {
  ASSERT_TRUE(testing_support::RequireProgram("curl", "curl"));
  auto server = std::make_shared<Server>(RouterSettings{.secret = "s3cret"});
  auto st = server->ListenTLS("127.0.0.1:0", "", "");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto serve = [](std::shared_ptr<Server> s) -> common::task::Task<void> { (void)co_await s->ServeTLS(); };
  common::task::Spawn(serve(server), "test tls controller");
  const std::string url = "https://127.0.0.1:" + std::to_string(server->TLSAddr()->port) + "/version";
  EXPECT_EQ(run("curl -sk --max-time 10 -H 'Authorization: Bearer s3cret' " + url),
            "{\"version\":\"alpha-\",\"zeph\":true}\n");
  EXPECT_EQ(run("curl -sk --max-time 10 -o /dev/null -w '%{http_code}' " + url), "401");
  server->Close();
}

TEST(RouteAuth, BearerHeaderIsComparedExactly) {
  Controller c(RouterSettings{.secret = "s3cret"});
  struct Case {
    std::optional<std::string> header;
    unsigned status;
  };
  const Case cases[] = {
      {std::nullopt, 401},   {"Bearer s3cret", 200}, {"bearer s3cret", 401},  {"Bearer  s3cret", 401},
      {"Bearers3cret", 401}, {"Bearer s3cre", 401},  {"Bearer s3cretX", 401}, {"Basic s3cret", 401},
  };
  for (const auto& tc : cases) {
    Headers h;
    if (tc.header) h.emplace_back("Authorization", *tc.header);
    auto r = HttpCall(c.Port(), "GET", "/version", h);
    EXPECT_EQ(r.status, tc.status) << tc.header.value_or("(none)");
    if (tc.status == 401) {
      EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
  // A plain request's token parameter is never looked at.
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/version?token=s3cret").status, 401u);

  // Without a secret every route answers without a header.
  Controller open;
  EXPECT_EQ(HttpCall(open.Port(), "GET", "/version").status, 200u);
}

TEST(RouteAuth, WebSocketTokenDecidesWhenGiven) {
  Controller c(RouterSettings{.secret = "s3cret"});
  const Headers bearer{{"Authorization", "Bearer s3cret"}};
  struct Case {
    std::string target;
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"/logs?token=s3cret", {}, 101},
      {"/logs?token=wrong", bearer, 401},
      {"/logs?token=", bearer, 101},
      {"/logs?token=", {}, 401},
      {"/logs", {}, 401},
  };
  for (const auto& tc : cases) {
    WsClient ws;
    EXPECT_EQ(ws.Connect(c.Port(), tc.target, tc.headers), tc.status) << tc.target;
  }
}

TEST(RouteCrossOrigin, PreflightAndOriginChecks) {
  {
    // With a secret, any origin may ask; the preflight needs no secret.
    Controller c(RouterSettings{.secret = "s3cret"});
    auto pre = HttpCall(c.Port(), "OPTIONS", "/configs",
                        {{"Origin", "https://dashboard.example"},
                         {"Access-Control-Request-Method", "PATCH"},
                         {"Access-Control-Request-Headers", "authorization, content-type"}});
    EXPECT_LT(pre.status, 300u);
    EXPECT_EQ(pre.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE");
    EXPECT_EQ(pre.Header("access-control-allow-headers"), "Content-Type, Authorization");
    EXPECT_EQ(pre.Header("access-control-max-age"), "300");
    EXPECT_TRUE(pre.Header("access-control-allow-credentials").empty());
    auto get = HttpCall(c.Port(), "GET", "/version",
                        {{"Origin", "https://dashboard.example"}, {"Authorization", "Bearer s3cret"}});
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.Header("access-control-allow-origin"), "*");
  }
  // Without a secret only this machine's pages may drive the core, and only by an address.
  Controller c;
  struct Case {
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {{{"Origin", "http://127.0.0.1:8080"}}, 200},
      {{{"Origin", "http://localhost:3000"}}, 200},
      {{{"Origin", "http://[::1]:3000"}}, 200},
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1.evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Host", "evil.example:9090"}}, 403},  // a name re-pointed at 127.0.0.1
      {{{"Host", "localhost:9090"}}, 200},
      {{{"Host", "192.168.1.5:9090"}, {"Origin", "http://192.168.1.5:9090"}}, 200},  // its own page
  };
  for (const auto& tc : cases) {
    auto r = HttpCall(c.Port(), "GET", "/version", tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.headers.front().second;
  }
  auto pre = HttpCall(c.Port(), "OPTIONS", "/version",
                      {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 403u);
  EXPECT_TRUE(pre.Header("access-control-allow-origin").empty());
  WsClient foreign;
  EXPECT_EQ(foreign.Connect(c.Port(), "/traffic", {{"Origin", "https://evil.example"}}), 403u);
  WsClient local;
  EXPECT_EQ(local.Connect(c.Port(), "/traffic", {{"Origin", "http://127.0.0.1:9090"}}), 101u);
}

TEST(RouteUI, ServesOnlyInsideItsDirectory) {
  testing_support::TempDir outside;
  outside.Write("secret.txt", "top secret");
  testing_support::TempDir ui;
  ui.Write("index.html", "<h1>dash</h1>");
  std::filesystem::create_directory(ui.Join("assets"));
  ui.Write("assets/app.js", "console.log(1)");
  std::filesystem::create_directory_symlink(outside.Path(), ui.Join("escape"));
  std::filesystem::create_symlink(outside.Join("secret.txt"), ui.Join("leak.txt"));

  Controller c(RouterSettings{.secret = "s3cret", .uiPath = ui.Path()});
  auto redirect = HttpCall(c.Port(), "GET", "/ui");
  EXPECT_EQ(redirect.status, 307u);
  EXPECT_EQ(redirect.Header("location"), "/ui/");
  auto index = HttpCall(c.Port(), "GET", "/ui/");
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(index.body, "<h1>dash</h1>");
  auto js = HttpCall(c.Port(), "GET", "/ui/assets/app.js");
  EXPECT_EQ(js.status, 200u);
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  auto listing = HttpCall(c.Port(), "GET", "/ui/assets/");
  EXPECT_EQ(listing.status, 200u);
  EXPECT_NE(listing.body.find("app.js"), std::string::npos);
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/ui/missing.html").status, 404u);

  const char* escapes[] = {
      "/ui/../secret.txt",
      "/ui/%2e%2e/secret.txt",
      "/ui/assets/%2E%2E/%2E%2E/secret.txt",
      "/ui/..%2Fsecret.txt",
      "/ui/escape/secret.txt",
      "/ui/leak.txt",
      "/ui/index.html%00",
      "/ui/assets%5C..%5C..%5Csecret.txt",
  };
  for (const char* target : escapes) {
    auto r = HttpCall(c.Port(), "GET", target);
    EXPECT_NE(r.status, 200u) << target;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << target;
  }
}

TEST(RouteConfigs, GetPatchAndPut) {
  testing_support::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  const uint16_t first = testing_support::FreePort();
  apply("mixed-port: " + std::to_string(first) + "\nmode: rule\nsecret: topsecret\nauthentication: ['alice:pw1']\n");
  Controller c;

  auto get = HttpCall(c.Port(), "GET", "/configs");
  ASSERT_EQ(get.status, 200u);
  auto g = parse(get.body).as_object();
  EXPECT_EQ(g.at("mixed-port").as_int64(), first);
  EXPECT_EQ(g.at("mode").as_string(), "rule");
  EXPECT_EQ(g.at("authentication").as_array().size(), 1u);
  EXPECT_EQ(get.body.find("topsecret"), std::string::npos);
  EXPECT_EQ(get.body.find("pw1"), std::string::npos);
  EXPECT_FALSE(g.contains("ss-config"));

  // Undecodable bodies change nothing.
  for (const char* body :
       {"", "[1", "{\"mode\":\"globe\",\"allow-lan\":true}", "{\"log-level\":\"Debug\"}", "{\"mixed-port\":\"7890\"}",
        "{\"tun\":{\"stack\":\"nope\"}}", "{\"tun\":{\"inet6-address\":[\"fdfe::1\"]}}"}) {
    auto r = HttpCall(c.Port(), "PATCH", "/configs", {}, body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n") << body;
  }
  EXPECT_FALSE(listener::AllowLan());
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);

  const uint16_t second = testing_support::FreePort();
  auto moved = HttpCall(c.Port(), "PATCH", "/configs", {},
                        "{\"mixed-port\":" + std::to_string(second) + ",\"mode\":\"Global\"}");
  EXPECT_EQ(moved.status, 204u);
  EXPECT_EQ(listener::GetPorts().MixedPort, second);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(parse(HttpCall(c.Port(), "GET", "/configs").body).at("mixed-port").as_int64(), second);

  // A port another socket holds: the failure is the reply.
  auto taken = HttpCall(c.Port(), "PATCH", "/configs", {}, "{\"port\":" + std::to_string(second) + "}");
  EXPECT_EQ(taken.status, 400u);
  EXPECT_NE(taken.body.find("address already in use"), std::string::npos) << taken.body;
  EXPECT_EQ(listener::GetPorts().MixedPort, second);

  // PUT: paths must be absolute and inside the home directory; "payload" wins.
  home.Write("other.yaml", "mode: direct\nmixed-port: 0\n");
  testing_support::TempDir elsewhere;
  elsewhere.Write("evil.yaml", "mode: direct\n");
  struct Case {
    std::string body;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {"", 400, "Body invalid"},
      {"{\"path\":\"config.yaml\"}", 400, "path is not a absolute path"},
      {"{\"path\":\"" + elsewhere.Join("evil.yaml") + "\"}", 400,
       "path is not inside the home directory: " + elsewhere.Join("evil.yaml")},
      {"{\"path\":\"" + home.Path() + "/../x.yaml\"}", 400, ""},
      {"{\"payload\":\"proxy-groups: [{name: a, type: select, proxies: [b]}, {name: b, type: select, proxies: [a]}]\"}",
       400, ""},
  };
  for (const auto& tc : cases) {
    auto r = HttpCall(c.Port(), "PUT", "/configs", {}, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    if (!tc.message.empty()) {
      EXPECT_EQ(parse(r.body).at("message").as_string(), tc.message) << tc.body;
    }
  }
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(HttpCall(c.Port(), "PUT", "/configs", {},
                     "{\"path\":\"" + home.Join("other.yaml") + "\",\"payload\":\"mode: rule\"}")
                .status,
            204u);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
  EXPECT_EQ(
      HttpCall(c.Port(), "PUT", "/configs?force=true", {}, "{\"path\":\"" + home.Join("other.yaml") + "\"}").status,
      204u);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Direct);
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
}

TEST(RouteConfigs, OneGeodataUpdateAtATime) {
  testing_support::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> fetches{0};
  component::geodata::SetDownloader([released, &fetches](std::string_view) -> Result<std::string> {
    ++fetches;
    released.wait();
    return Fail("no such file");
  });
  testing_support::LogCapture capture;
  Controller c;
  EXPECT_EQ(HttpCall(c.Port(), "POST", "/configs/geo").status, 204u);
  for (int i = 0; i < 200 && fetches.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(HttpCall(c.Port(), "POST", "/configs/geo").body, "{\"message\":\"updating...\"}\n");
  release.set_value();
  bool failedLogged = false;
  for (int i = 0; i < 200 && !failedLogged; ++i) {
    log::Flush();
    for (const auto& e : capture.Take()) {
      if (e.Payload.starts_with("[REST-API] update GEO databases failed: ")) failedLogged = true;
    }
    if (!failedLogged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(failedLogged);
  // The mark is cleared on the way out: the next update starts.
  int status = 0;
  for (int i = 0; i < 100 && status != 204; ++i) {
    status = static_cast<int>(HttpCall(c.Port(), "POST", "/configs/geo").status);
    if (status != 204) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 204);
  // Let that one end too before the downloader goes out of scope.
  for (int i = 0; i < 200 && fetches.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  component::geodata::SetDownloader(nullptr);
}

TEST(RouteProxies, TablesDelaysAndSelection) {
  testing_support::TempDir home;
  constant::Path.SetHomeDir(home.Path());
  testing_support::HttpServer target;
  target.Route("/generate_204", 204, "");
  apply(
      "proxies:\n  - {name: \"a b/c%\", type: http, server: 127.0.0.1, port: 1}\n"
      "proxy-groups:\n"
      "  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
      "  - {name: auto, type: url-test, proxies: [DIRECT], url: 'http://127.0.0.1:1/', interval: 3600}\n"
      "rules:\n  - DOMAIN,example.com,DIRECT\n  - MATCH,G\n");
  std::atomic<int> hookCalls{0};
  std::string hookArgs;
  std::mutex hookMu;
  SetSelectorChangedHook([&](std::string group, std::string selected) {
    std::lock_guard l(hookMu);
    hookArgs = group + "=" + selected;
    ++hookCalls;
  });
  Controller c;

  auto all = parse(HttpCall(c.Port(), "GET", "/proxies").body).at("proxies").as_object();
  for (const char* name : {"DIRECT", "REJECT", "GLOBAL", "G", "auto", "a b/c%"})
    EXPECT_TRUE(all.contains(name)) << name;
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/proxies/a%20b%2Fc%25").status, 200u);
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/proxies/nope").body, "{\"message\":\"Resource not found\"}\n");
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/group/DIRECT").status, 404u);
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/group/G").status, 200u);
  auto groups = parse(HttpCall(c.Port(), "GET", "/group").body).at("proxies").as_array();
  EXPECT_GE(groups.size(), 3u);

  const std::string url = "url=" + target.Url("/generate_204");
  struct Case {
    std::string target;
    unsigned status;
  };
  const Case delays[] = {
      {"/proxies/DIRECT/delay?" + url, 400},
      {"/proxies/DIRECT/delay?" + url + "&timeout=40000", 400},
      {"/proxies/DIRECT/delay?" + url + "&timeout=abc", 400},
      {"/proxies/DIRECT/delay?" + url + "&timeout=0", 504},
      {"/proxies/DIRECT/delay?url=&timeout=2000", 503},
      {"/proxies/DIRECT/delay?" + url + "&timeout=5000", 200},
      {"/group/G/delay?" + url + "&timeout=40000", 200},
      {"/group/G/delay?" + url, 400},
  };
  for (const auto& tc : delays) EXPECT_EQ(HttpCall(c.Port(), "GET", tc.target).status, tc.status) << tc.target;
  auto delay = parse(HttpCall(c.Port(), "GET", "/proxies/DIRECT/delay?" + url + "&timeout=5000").body);
  EXPECT_GT(delay.at("delay").as_int64(), 0);
  auto groupDelay = parse(HttpCall(c.Port(), "GET", "/group/G/delay?" + url + "&timeout=5000").body).as_object();
  EXPECT_TRUE(groupDelay.contains("DIRECT"));

  EXPECT_EQ(HttpCall(c.Port(), "PUT", "/proxies/auto", {}, "{\"name\":\"DIRECT\"}").body,
            "{\"message\":\"Must be a Selector\"}\n");
  EXPECT_EQ(HttpCall(c.Port(), "PUT", "/proxies/G", {}, "{\"name\":\"nope\"}").body,
            "{\"message\":\"Selector update error: proxy not exist\"}\n");
  EXPECT_EQ(HttpCall(c.Port(), "PUT", "/proxies/G", {}, "{\"name\":1}").status, 400u);
  EXPECT_EQ(HttpCall(c.Port(), "PUT", "/proxies/G", {}, "{\"name\":\"REJECT\"}").status, 204u);
  EXPECT_EQ(parse(HttpCall(c.Port(), "GET", "/proxies/G").body).at("now").as_string(), "REJECT");
  for (int i = 0; i < 200 && hookCalls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hookCalls.load(), 1);
  {
    std::lock_guard l(hookMu);
    EXPECT_EQ(hookArgs, "G=REJECT");
  }
  SetSelectorChangedHook(nullptr);

  auto rules = parse(HttpCall(c.Port(), "GET", "/rules").body).at("rules").as_array();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(EncodeJSON(rules[0]), "{\"type\":\"Domain\",\"payload\":\"example.com\",\"proxy\":\"DIRECT\",\"size\":-1}");
  EXPECT_EQ(rules[1].at("type").as_string(), "Match");

  EXPECT_EQ(parse(HttpCall(c.Port(), "GET", "/providers/proxies").body).at("providers").as_object().size(),
            tunnel::Providers()->size());
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/providers/proxies/none").status, 404u);
  EXPECT_EQ(HttpCall(c.Port(), "PUT", "/providers/rules/none").status, 404u);
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/providers/rules").status, 200u);
}

TEST(RouteLive, ConnectionsDnsAndCache) {
  Controller c;
  auto snap = parse(HttpCall(c.Port(), "GET", "/connections").body).as_object();
  EXPECT_TRUE(snap.at("connections").is_array());
  EXPECT_EQ(HttpCall(c.Port(), "DELETE", "/connections/not-open").status, 204u);
  EXPECT_EQ(HttpCall(c.Port(), "DELETE", "/connections").status, 204u);
  EXPECT_EQ(HttpCall(c.Port(), "POST", "/cache/fakeip/flush").status, 204u);

  WsClient bad;
  EXPECT_EQ(bad.Connect(c.Port(), "/connections?interval=abc"), 400u);
  WsClient ws;
  ASSERT_EQ(ws.Connect(c.Port(), "/connections?interval=100"), 101u);
  for (int i = 0; i < 3; ++i) {
    auto m = ws.Read();
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->back(), '\n');
    EXPECT_TRUE(parse(*m).as_object().contains("downloadTotal"));
  }

  auto previous = component::resolver::DefaultResolver.exchange(nullptr);
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/dns/query?name=example.org").body,
            "{\"message\":\"DNS section is disabled\"}\n");
  auto fake = std::make_shared<testing_support::FakeResolver>();
  component::resolver::DefaultResolver.store(fake);
  EXPECT_EQ(HttpCall(c.Port(), "GET", "/dns/query?name=example.org&type=aaaa").body,
            "{\"message\":\"invalid query type\"}\n");
  // The fake resolver answers with the query itself: the question as it was sent.
  auto answer = parse(HttpCall(c.Port(), "GET", "/dns/query?name=example.org").body).as_object();
  EXPECT_EQ(answer.at("Question").as_array().at(0).at("Name").as_string(), "example.org.");
  EXPECT_EQ(answer.at("Question").as_array().at(0).at("Qtype").as_int64(), 1);
  EXPECT_TRUE(answer.at("RD").as_bool());
  EXPECT_FALSE(answer.contains("Answer"));
  auto mx = parse(HttpCall(c.Port(), "GET", "/dns/query?name=example.org.&type=MX").body).as_object();
  EXPECT_EQ(mx.at("Question").as_array().at(0).at("Qtype").as_int64(), 15);
  component::resolver::DefaultResolver.store(previous);
}

TEST(RouteStreams, TrafficAndLogs) {
  Controller c;
  testing_support::ChunkedClient traffic;
  ASSERT_EQ(traffic.Open(c.Port(), "/traffic"), 200u);
  auto first = traffic.Next(std::chrono::seconds(3));
  ASSERT_TRUE(first.has_value());
  auto rates = parse(*first).as_object();
  EXPECT_TRUE(rates.contains("up") && rates.contains("down"));

  EXPECT_EQ(HttpCall(c.Port(), "GET", "/logs?level=WARNING").body, "{\"message\":\"Body invalid\"}\n");
  WsClient logs;
  ASSERT_EQ(logs.Connect(c.Port(), "/logs?level=warning"), 101u);
  // The subscription starts with the stream; give it a moment before logging.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  log::Infoln("route-test info line");
  log::Warnln("route-test warning line");
  std::optional<std::string> got;
  for (int i = 0; i < 20; ++i) {
    got = logs.Read(std::chrono::seconds(3));
    if (!got || got->find("route-test") != std::string::npos) break;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\"type\":\"warning\",\"payload\":\"route-test warning line\"}\n");
}

// A client that never takes what it is sent.
class stuckSink final : public StreamSink {
 public:
  explicit stuckSink(common::task::Executor ex) : gate_(0, ex) {}
  Task<Status> Write(std::string_view) override {
    ++writes;
    auto r = co_await gate_.Receive();
    if (!r) co_return Fail(r.error());
    co_return Status{};
  }
  Task<void> Drain() override { (void)co_await gate_.Receive(); }
  void Close() override {
    closed = true;
    gate_.Close();
  }
  std::atomic<int> writes{0};
  std::atomic<bool> closed{false};

 private:
  common::task::Channel<int> gate_;
};

Task<void> flood(Feed& f, std::atomic<int>& offered, bool stall) {
  while (f.Offer("{}\n")) {
    ++offered;
    if (stall) (void)co_await common::task::Sleep(common::task::Context::Background(), std::chrono::seconds(30));
  }
}

TEST(RouteStreams, ClientThatFallsBehindIsDropped) {
  testing_support::LogCapture capture;
  for (bool stall : {false, true}) {
    const auto limit = streamWriteLimit.load();
    if (stall) streamWriteLimit.store(std::chrono::milliseconds(100));
    auto ex = common::task::NewStrand();
    auto sink = std::make_shared<stuckSink>(ex);
    std::atomic<int> offered{0};
    // One message, then the producer idles (stall) or floods (queue full).
    std::function<Task<void>(Feed&)> produce = [&offered, stall](Feed& f) { return flood(f, offered, stall); };
    common::task::RunSync(RunStream(sink, "test", "127.0.0.1:1", 4, std::move(produce)), ex);
    streamWriteLimit.store(limit);
    EXPECT_TRUE(sink->closed.load());
    EXPECT_LE(offered.load(), 5);
    // A flood fills the queue before the writer even starts; a stall has one write pending.
    if (stall) {
      EXPECT_EQ(sink->writes.load(), 1);
    } else {
      EXPECT_LE(sink->writes.load(), 1);
    }
  }
  log::Flush();
  auto events = capture.Take();
  int dropped = 0;
  for (const auto& e : events) {
    if (e.Payload.find("[REST-API] test stream client 127.0.0.1:1 dropped") == 0) ++dropped;
  }
  EXPECT_EQ(dropped, 2);
}

}  // namespace
}  // namespace core::hub::route
