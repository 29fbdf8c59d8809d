#include "static/dashboard.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "core/common/format/format.hpp"
#include "core/common/net/stream.hpp"
#include "core/common/task/context.hpp"
#include "core/hub/route/router.hpp"
#include "core/log/log.hpp"

#include "embedded/dashboard.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tray::static_ {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = core::common::net;
namespace route = core::hub::route;
using asio::as_tuple;
using asio::use_awaitable;
using Response = bhttp::response<bhttp::string_body>;

namespace {

// A request for static files carries no body worth reading.
constexpr size_t kBodyLimit = 64 << 10;
// How long a turned-away client may take to finish sending its request.
constexpr auto kBusyDrain = std::chrono::seconds(2);

Response emptyReply(bhttp::status status) {
  Response res{status, 11};
  res.prepare_payload();
  return res;
}

Response redirect(std::string location) {
  Response res = emptyReply(bhttp::status::moved_permanently);
  res.set(bhttp::field::location, std::move(location));
  return res;
}

Response fileReply(const embedded::File& f, bool head) {
  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, route::ContentTypeFor(f.path));
  if (head) {
    res.content_length(f.bytes.size());
  } else {
    res.body() = std::string(f.bytes);
    res.prepare_payload();
  }
  return res;
}

// Decodes the target's path into a path of the tree: segments percent-decoded one by one; a
// segment that decodes to a separator, a NUL or a step up matches no file.
std::optional<std::string> treePath(std::string_view encodedPath) {
  std::string out;
  std::string_view rest = encodedPath;
  while (!rest.empty()) {
    if (rest.front() == '/') {
      rest.remove_prefix(1);
      continue;
    }
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    auto pct = boost::urls::make_pct_string_view(seg);
    if (!pct) return std::nullopt;
    const std::string s = pct->decode();
    if (s.empty() || s == ".") continue;
    if (s == ".." || s.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// One request against the tree, as a plain static file server answers it.
Response answer(FileTree files, const bhttp::request<bhttp::string_body>& req) {
  const bool head = req.method() == bhttp::verb::head;
  if (req.method() != bhttp::verb::get && !head) {
    Response res = emptyReply(bhttp::status::method_not_allowed);
    res.set(bhttp::field::allow, "GET, HEAD");
    return res;
  }
  auto url = boost::urls::parse_origin_form(std::string_view(req.target().data(), req.target().size()));
  if (!url) return emptyReply(bhttp::status::bad_request);
  const std::string encoded(url->encoded_path());
  auto path = treePath(encoded);
  if (!path) return emptyReply(bhttp::status::not_found);
  const bool slash = encoded.ends_with('/');
  // "/index.html" is the directory itself, as a file server spells it.
  if (*path == "index.html" || path->ends_with("/index.html")) {
    if (FindFile(files, *path)) return redirect("./");
  }
  if (!path->empty() && !slash) {
    if (const embedded::File* f = FindFile(files, *path)) return fileReply(*f, head);
  }
  if (!IsDirectory(files, *path) || (!path->empty() && FindFile(files, *path))) {
    return emptyReply(bhttp::status::not_found);
  }
  if (!slash) {
    const size_t cut = encoded.rfind('/');
    return redirect(encoded.substr(cut + 1) + "/");
  }
  const std::string index = path->empty() ? "index.html" : *path + "/index.html";
  if (const embedded::File* f = FindFile(files, index)) return fileReply(*f, head);
  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.body() = route::ListingPage(DirectoryEntries(files, *path));
  res.prepare_payload();
  if (head) res.body().clear();
  return res;
}

}  // namespace

AssetServer::AssetServer(FileTree files, int maxConcurrent) : files_(files), maxConcurrent_(maxConcurrent) {}

AssetServer::~AssetServer() { Close(); }

Status AssetServer::Listen(std::string_view address) {
  auto l = net::Listen("tcp", address);
  if (!l) return core::Fail(l.error());
  listener_ = std::move(*l);
  return {};
}

std::optional<net::AddrPort> AssetServer::Addr() const {
  if (!listener_) return std::nullopt;
  return listener_->LocalAddr();
}

void AssetServer::Close() {
  if (listener_) (void)listener_->Close();
}

Task<Status> AssetServer::Serve() {
  auto self = shared_from_this();
  if (!listener_) co_return core::Fail("not listening");
  for (;;) {
    auto conn = co_await listener_->Accept();
    if (!conn) {
      if (conn.error() == core::common::errors::ErrClosed) co_return core::Fail(conn.error());
      // A passing failure (too many open files, say): back off and go on.
      co_await core::common::task::Sleep(core::common::task::Context::Background(), std::chrono::milliseconds(50));
      continue;
    }
    auto ex = (*conn)->GetExecutor();
    core::common::task::Spawn(ex, session(*conn), "dashboard session");
  }
}

Task<void> AssetServer::session(net::ConnPtr conn) {
  auto self = shared_from_this();
  net::AsyncStream stream(conn);
  // Past the bound the client is told to come back, so that no one waits on a full server.
  if (active_.fetch_add(1) >= maxConcurrent_) {
    active_.fetch_sub(1);
    static constexpr std::string_view busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)co_await asio::async_write(stream, asio::buffer(busy.data(), busy.size()), as_tuple(use_awaitable));
    // What the client sent is read away before the close, which would otherwise reset the
    // connection and lose the answer; a client that keeps sending is cut off after a while.
    (void)conn->CloseWrite();
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kBusyDrain);
    std::array<char, 1024> scratch;
    for (size_t total = 0; total < (64 << 10);) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple(use_awaitable));
      if (ec) break;
      total += n;
    }
    (void)conn->Close();
    co_return;
  }
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, as_tuple(use_awaitable));
    if (ec) break;
    const auto& req = parser.get();
    const bool keepAlive = req.keep_alive();
    Response res = answer(files_, req);
    res.keep_alive(keepAlive);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, as_tuple(use_awaitable));
    if (wec || !keepAlive) break;
  }
  active_.fetch_sub(1);
  (void)conn->Close();
}

std::shared_ptr<AssetServer> StartDashboardAt(FileTree files, std::string address, std::function<void()> disable) {
  if (files.empty() || !FindFile(files, "index.html")) {
    core::log::Errorln("[static] cannot open the embedded dashboard directory");
    if (disable) disable();
    return nullptr;
  }
  auto server = std::make_shared<AssetServer>(files);
  if (auto st = server->Listen(address); !st) {
    core::log::Errorln("[static] dashboard server error: %s", st.error());
    if (disable) disable();
    return nullptr;
  }
  auto serve = [](std::shared_ptr<AssetServer> s, std::function<void()> off) -> Task<void> {
    auto st = co_await s->Serve();
    // Closed on purpose (a test, the end of the process): nothing failed.
    if (!st && st.error() == core::common::errors::ErrClosed) co_return;
    core::log::Errorln("[static] dashboard server error: %s", st ? core::Error("serving ended") : st.error());
    if (off) off();
  };
  core::common::task::Spawn(serve(server, std::move(disable)), "dashboard server");
  return server;
}

void StartDashboard(std::string host, std::function<void()> disable) {
  const FileTree files = embedded::dashboard();
  // The server runs until the process ends; nothing holds it but its own task.
  (void)StartDashboardAt(files, core::common::format::Sprintf("%s:%s", host, kDashboardPort), std::move(disable));
}

}  // namespace tray::static_
