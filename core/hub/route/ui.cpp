// The external dashboard under "/ui/": files of one directory, never anything outside it.
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/url/pct_string_view.hpp>

#include "core/common/format/format.hpp"
#include "core/hub/route/router.hpp"

namespace core::hub::route {

namespace fs = std::filesystem;

namespace {

// The largest file the dashboard directory may serve.
constexpr uintmax_t kMaxFile = 64 << 20;

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  // Only the last extension counts, and case matters: "app.js.map" is served as JSON, while
  // "APP.JS" falls through to the binary default.
  const std::string ext = fs::path(path).extension().string();
  for (const auto& [e, t] : types) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

namespace {

// Works in a single pass over the input, so the ampersands it inserts are not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The real path of p, symbolic links resolved; none when it does not exist.
std::optional<std::string> realPath(const std::string& p) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out = r;
  std::free(r);
  return out;
}

// Both arguments must be real paths. The character after the prefix decides: for root "/srv/ui",
// "/srv/ui/a.js" is inside but "/srv/ui-old/a.js" is not. Root "/" already ends in the separator,
// so the prefix alone is enough there.
bool inside(const std::string& root, const std::string& p) {
  return p == root || (p.starts_with(root) && (root == "/" || p[root.size()] == '/'));
}

Response fileReply(const std::string& path, uintmax_t size) {
  // Checked before the body is allocated. A failed fs::file_size gives the largest uintmax_t, so
  // that case ends here with a 403 too.
  if (size > kMaxFile) return EmptyReply(403);
  std::ifstream in(path, std::ios::binary);
  if (!in) return EmptyReply(404);
  std::string body(size, '\0');
  in.read(body.data(), static_cast<std::streamsize>(size));
  // The file may have shrunk since its size was taken; keep only the bytes really read, so that
  // the content length matches the body.
  body.resize(static_cast<size_t>(in.gcount()));
  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, ContentTypeFor(path));
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

std::string ListingPage(const std::vector<std::string>& names) {
  std::string body = "<pre>\n";
  for (const auto& n : names) {
    std::string href;
    // The link is percent-encoded byte by byte while the visible text is HTML-escaped: "a b/"
    // links to "a%20b/". Unsigned, because isalnum is undefined for negative values. The slash is
    // kept for the mark listing puts after directories.
    for (unsigned char c : n) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
        href += static_cast<char>(c);
      } else {
        href += Sprintf("%%%02X", static_cast<int>(c));
      }
    }
    body += "<a href=\"" + href + "\">" + htmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  return body;
}

namespace {

Response listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened gives an end iterator, and so an empty page rather than an
  // error.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (e.is_directory(ec)) n += '/';
    names.push_back(std::move(n));
  }
  // Directory iteration has no defined order; sorting by bytes keeps the page stable.
  std::sort(names.begin(), names.end());
  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.body() = ListingPage(names);
  res.prepare_payload();
  return res;
}

Response serve(const Request& req, const std::string& dir) {
  auto root = realPath(dir);
  if (!root) return EmptyReply(404);
  // Decode segment by segment: a segment may not carry a separator, a NUL or a step up.
  std::string rel;
  // Segment 0 is left out of the file path, which starts below the route's own prefix.
  for (size_t i = 1; i < req.segments.size(); ++i) {
    auto pct = boost::urls::make_pct_string_view(req.segments[i]);
    if (!pct) return EmptyReply(400);
    // The checks below look at the decoded text, so "%2e%2e" is refused like ".." and "%2F" like a
    // slash.
    const std::string seg = pct->decode();
    if (seg.find('/') != std::string::npos || seg.find('\\') != std::string::npos ||
        seg.find('\0') != std::string::npos || seg == "..") {
      return EmptyReply(404);
    }
    if (seg.empty() || seg == ".") continue;
    rel += "/" + seg;
  }
  // A symbolic link inside the directory can still lead out of it, so the resolved path is
  // compared with the resolved root. A missing file and one outside get the same 404.
  auto real = realPath(*root + rel);
  if (!real || !inside(*root, *real)) return EmptyReply(404);
  std::error_code ec;
  const auto st = fs::status(*real, ec);
  if (ec) return EmptyReply(404);
  if (fs::is_directory(st)) {
    if (!req.path.ends_with('/')) {
      Response res = EmptyReply(301);
      // Without the final slash a browser would resolve the page's relative links one level too
      // high. The target is relative as well: "docs" is sent to "docs/", with the segment still in
      // its encoded form.
      res.set(bhttp::field::location, req.segments.back() + "/");
      return res;
    }
    // The index file may itself be a link, so it goes through the same check; if it fails, the
    // directory is listed instead.
    auto index = realPath(*real + "/index.html");
    if (index && inside(*root, *index) && fs::is_regular_file(*index, ec)) {
      return fileReply(*index, fs::file_size(*index, ec));
    }
    return listing(*real);
  }
  if (!fs::is_regular_file(st)) return EmptyReply(404);
  return fileReply(*real, fs::file_size(*real, ec));
}

}  // namespace

Task<Reply> serveUI(Exchange& ex, std::string dir) {
  const Request& req = ex.Req();
  // File access blocks, so it runs through RunBlocking. The request is captured by reference and
  // must live until the await below ends; dir is copied.
  auto work = [&req, dir] { return serve(req, dir); };
  auto op = common::task::RunBlocking(std::move(work));
  Response res = co_await std::move(op);
  co_return res;
}

}  // namespace core::hub::route
