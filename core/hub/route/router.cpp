#include "core/hub/route/router.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/beast/http/field.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/pct_string_view.hpp>

#include "core/common/net/addr.hpp"
#include "core/common/utils/strings.hpp"

namespace core::hub::route {

namespace json = boost::json;
using bhttp::field;
using bhttp::verb;

std::optional<std::string> Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Request::Header(std::string_view name) const {
  auto it = http.find(boost::beast::string_view(name.data(), name.size()));
  return it == http.end() ? std::string() : std::string(it->value());
}

bool Request::IsWebSocketUpgrade() const {
  // What the WebSocket layer accepts: a GET asking for the "websocket" upgrade.
  if (http.method() != verb::get) return false;
  return boost::beast::iequals(Header("Upgrade"), "websocket") &&
         common::utils::ToLowerASCII(Header("Connection")).find("upgrade") != std::string::npos;
}

namespace {

std::string decodeSegment(const std::string& raw) {
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return raw;
  return pct->decode();
}

bool matchPattern(const std::vector<std::string>& pattern, const Request& req,
                  std::map<std::string, std::string, std::less<>>* params) {
  if (pattern.size() != req.segments.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (req.segments[i].empty()) return false;
      if (params) (*params)[p.substr(1, p.size() - 2)] = decodeSegment(req.segments[i]);
    } else if (p != req.segments[i]) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> splitPattern(std::string_view pattern) {
  std::vector<std::string> out;
  if (pattern == "/") return {""};
  size_t start = 1;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    out.emplace_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view hostOf(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    return close == std::string_view::npos ? hostPort : hostPort.substr(1, close - 1);
  }
  if (auto colon = hostPort.find(':');
      colon != std::string_view::npos && hostPort.find(':', colon + 1) == std::string_view::npos) {
    return hostPort.substr(0, colon);
  }
  return hostPort;
}

bool isLoopbackHost(std::string_view host) {
  if (boost::beast::iequals(host, "localhost")) return true;
  auto ip = common::net::ParseIP(host);
  return ip && common::net::Unmap(*ip).is_loopback();
}

bool isIPLiteral(std::string_view host) { return common::net::ParseIP(host).has_value(); }

// "http://127.0.0.1:9090" -> "127.0.0.1:9090"; none for another scheme or a path.
std::optional<std::string_view> originAuthority(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && boost::beast::iequals(origin.substr(0, scheme.size()), scheme)) {
      auto rest = origin.substr(scheme.size());
      if (rest.find('/') != std::string_view::npos) return std::nullopt;
      return rest;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kAllowedMethods = "GET, POST, PUT, PATCH, DELETE";
constexpr std::string_view kAllowedHeaders = "Content-Type, Authorization";

bool allowedMethod(std::string_view m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

bool allowedHeaders(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty()) continue;
    if (!boost::beast::iequals(name, "Content-Type") && !boost::beast::iequals(name, "Authorization")) return false;
  }
  return true;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view s) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// Equal texts, in time that does not depend on where they differ (digests of equal size).
bool secretEquals(std::string_view given, std::string_view secret) {
  auto a = digest(given);
  auto b = digest(secret);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 && given.size() == secret.size();
}

}  // namespace

Router::Router(RouterSettings settings) : settings_(std::move(settings)) {
  add(verb::get, "/", [](Exchange&) -> Task<Reply> {
    json::object o;
    o["hello"] = "vorla.zeph";
    co_return JSONReply(200, o);
  });
  add(verb::get, "/version", [](Exchange&) -> Task<Reply> {
    json::object o;
    o["version"] = "alpha-";
    o["zeph"] = true;
    co_return JSONReply(200, o);
  });
  RouteTable table{[this](verb m, std::string_view p, Handler h) { add(m, p, std::move(h)); }};
  configRoutes(table);
  proxyRoutes(table);
  providerRoutes(table);
  connectionRoutes(table);
  ruleRoutes(table);
  dnsRoutes(table);
  cacheRoutes(table);
  if (settings_.debug) debugRoutes(table);
}

void Router::add(verb method, std::string_view pattern, Handler h, bool auth) {
  routes_.push_back(Route{method, splitPattern(pattern), auth, std::move(h)});
}

std::optional<Response> Router::crossOrigin(const Request& req) const {
  const std::string origin = req.Header("Origin");
  if (settings_.secret.empty()) {
    // Without a secret only this machine may drive the core: a page of another site must not,
    // not even through a name that it re-points at a loopback address.
    const std::string hostHeader = req.Header("Host");
    const auto host = hostOf(hostHeader);
    if (!hostHeader.empty() && !isLoopbackHost(host) && !isIPLiteral(host)) {
      return ErrorReply(403, "Host not allowed");
    }
    if (!origin.empty()) {
      auto authority = originAuthority(origin);
      const bool sameOrigin = authority && boost::beast::iequals(*authority, hostHeader);
      if (!authority || !(isLoopbackHost(hostOf(*authority)) || sameOrigin)) {
        return ErrorReply(403, "Origin not allowed");
      }
    }
  }
  if (req.http.method() == verb::options && !req.Header("Access-Control-Request-Method").empty()) {
    Response res = EmptyReply(204);
    if (!origin.empty() && allowedMethod(req.Header("Access-Control-Request-Method")) &&
        allowedHeaders(req.Header("Access-Control-Request-Headers"))) {
      res.set(field::access_control_allow_origin, "*");
      res.set(field::access_control_allow_methods, kAllowedMethods);
      res.set(field::access_control_allow_headers, kAllowedHeaders);
      res.set(field::access_control_max_age, "300");
    }
    res.set(field::vary, "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    return res;
  }
  return std::nullopt;
}

void Router::Decorate(const Request& req, Response& res) const {
  if (req.Header("Origin").empty()) return;
  if (res.find(field::access_control_allow_origin) == res.end()) {
    if (req.http.method() != verb::options || req.Header("Access-Control-Request-Method").empty()) {
      res.set(field::access_control_allow_origin, "*");
      res.set(field::vary, "Origin");
    }
  }
}

bool Router::authenticated(const Request& req) const {
  if (settings_.secret.empty()) return true;
  if (req.IsWebSocketUpgrade()) {
    if (auto token = req.Query("token"); token && !token->empty()) return secretEquals(*token, settings_.secret);
  }
  const std::string header = req.Header("Authorization");
  const auto space = header.find(' ');
  if (space == std::string::npos) return false;
  if (std::string_view(header).substr(0, space) != "Bearer") return false;
  return secretEquals(std::string_view(header).substr(space + 1), settings_.secret);
}

Task<Reply> Router::Serve(Exchange& ex) const {
  Request& req = ex.Req();
  if (auto refused = crossOrigin(req)) co_return std::move(*refused);

  if (!settings_.uiPath.empty() && !req.segments.empty() && req.segments[0] == "ui") {
    if (req.segments.size() == 1) {
      Response res = EmptyReply(307);
      res.set(field::location, "/ui/");
      co_return res;
    }
    if (req.http.method() != verb::get) co_return EmptyReply(405);
    co_return co_await serveUI(ex, settings_.uiPath);
  }

  const Route* found = nullptr;
  bool pathKnown = false;
  for (const Route& r : routes_) {
    if (!matchPattern(r.pattern, req, nullptr)) continue;
    pathKnown = true;
    if (r.method == req.http.method()) {
      found = &r;
      break;
    }
  }
  if (!found) co_return EmptyReply(pathKnown ? 405 : 404);
  if (found->auth && !authenticated(req)) co_return ErrorReply(401, kUnauthorized);
  (void)matchPattern(found->pattern, req, &req.params);
  co_return co_await found->handler(ex);
}

std::string EncodeJSON(const json::value& v) {
  std::string raw = json::serialize(v);
  // "<", ">" and "&" only ever occur inside strings, so escaping them anywhere is safe.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Response JSONReply(unsigned status, const json::value& v) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(field::content_type, "application/json; charset=utf-8");
  res.body() = EncodeJSON(v) + "\n";
  res.prepare_payload();
  return res;
}

Response ErrorReply(unsigned status, std::string_view message) {
  json::object o;
  o["message"] = message;
  return JSONReply(status, o);
}

Response NoContent() { return EmptyReply(204); }

Response EmptyReply(unsigned status) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.prepare_payload();
  return res;
}

std::optional<json::value> DecodeBody(std::string_view body) {
  json::parse_options opts;
  opts.max_depth = 64;
  json::parser p(json::storage_ptr(), opts);
  boost::system::error_code ec;
  // Parses one complete value; what follows it is ignored.
  p.write_some(body.data(), body.size(), ec);
  if (ec) return std::nullopt;
  return p.release();
}

}  // namespace core::hub::route
