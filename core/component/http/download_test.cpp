/*
 * Runs downloads against a local HTTP server and checks both the body on success and the error on
 * failure. The first tests use DownloadDirect, called plainly, through the geodata downloader that
 * Init installs, and from inside a task. The last one sends HttpRequest through the default
 * handler instead. The downloader and the TCP handler are process-wide settings, so tests that
 * depend on them set or clear them.
 */
#include "core/component/http/download.hpp"

#include <gtest/gtest.h>

#include "core/component/geodata/files.hpp"
#include "core/component/http/inner.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/testing.hpp"

namespace core::component::http {
namespace {

namespace task = common::task;

TEST(DownloadDirect, TakesOnlyA200Reply) {
  testing_support::HttpServer server;
  server.Route("/GeoIP.dat", 200, std::string(100000, 'g'));
  auto ok = DownloadDirect(server.Url("/GeoIP.dat"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 100000u);

  // The query is sent but must not appear in the error, which quotes the URL without
  // "?key=secret".
  auto missing = DownloadDirect(server.Url("/missing") + "?key=secret");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Get \"" + server.Url("/missing") + "\": bad status: 404 Not Found");
}

TEST(DownloadDirect, WorksFromAnIoThreadAndAsTheGeodataDownloader) {
  testing_support::HttpServer server;
  server.Route("/Country.mmdb", 200, "mmdb bytes");
  Init();
  auto viaSeam = geodata::Fetch(server.Url("/Country.mmdb"));
  ASSERT_TRUE(viaSeam) << viaSeam.error().Message();
  EXPECT_EQ(*viaSeam, "mmdb bytes");

  std::string url = server.Url("/Country.mmdb");
  // DownloadDirect blocks the thread running this task while the download proceeds on a strand of
  // its own, so another pool thread has to be free to carry it.
  auto fromTask = task::RunSync([](std::string u) -> Task<Result<std::string>> { co_return DownloadDirect(u); }(url));
  ASSERT_TRUE(fromTask) << fromTask.error().Message();
  EXPECT_EQ(*fromTask, "mmdb bytes");
  // Removes what Init installed, so that later tests do not inherit it.
  geodata::SetDownloader(nullptr);
}

TEST(DownloadDirect, ARefusedConnectionIsAnError) {
  // Nothing should be listening on a port just reported free, so the connection is refused.
  uint16_t port = testing_support::FreePort();
  auto r = DownloadDirect("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == common::errors::ErrConnRefused) << r.error().Message();
}

// Until the in-process listener installs HandleTcp, requests are dialed straight out.
TEST(HandleTcpStandIn, DialsStraightOutAndEndsTheStreamWhenItCannot) {
  SetHandleTcp(nullptr);
  testing_support::HttpServer server;
  server.Route("/rules.yaml", 200, "payload: []");
  auto ok = task::RunSync([](std::string url) -> Task<Result<std::string>> {
    auto resp = co_await HttpRequest(Context::Background(), url, "GET");
    if (!resp) co_return Fail(resp.error());
    co_return co_await ReadAll(**resp, 1024);
  }(server.Url("/rules.yaml")));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "payload: []");

  // Capturing has to begin before the request, or the dial failure would be logged unseen.
  testing_support::LogCapture log;
  uint16_t port = testing_support::FreePort();
  auto refused = task::RunSync([](uint16_t p) -> Task<Result<ResponsePtr>> {
    co_return co_await HttpRequest(Context::Background(), "http://127.0.0.1:" + std::to_string(p) + "/", "GET");
  }(port));
  ASSERT_FALSE(refused);
  bool logged = false;
  for (const auto& ev : log.Take())
    logged |= ev.Payload.starts_with("[HTTP] dial 127.0.0.1:" + std::to_string(port) + " failed: ");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace core::component::http
