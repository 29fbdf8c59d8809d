#include "core/listener/http/message.hpp"

#include <charconv>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/url/parse.hpp>

#include "core/common/format/format.hpp"
#include "core/common/utils/strings.hpp"

namespace core::listener::http {

namespace bh = boost::beast::http;

namespace {

constexpr size_t kMaxChunkLine = 4096;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <bool isRequest>
Result<bh::message<isRequest, bh::empty_body>> parseHead(const std::string& head) {
  bh::parser<isRequest, bh::empty_body> p;
  p.header_limit(static_cast<uint32_t>(head.size() + 1));
  p.eager(false);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(head), ec);
  if (!p.is_header_done()) return Fail(Error("malformed HTTP head"));
  return p.release();
}

Task<Status> writeAll(net::Conn& c, std::span<const uint8_t> b) {
  if (b.empty()) co_return Status{};
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

Task<Status> copyN(net::BufferedConn& src, net::Conn& dst, uint64_t n) {
  std::vector<uint8_t> buf(16384);
  while (n > 0) {
    auto r = co_await src.Read(std::span(buf).first(static_cast<size_t>(std::min<uint64_t>(n, buf.size()))));
    if (!r) co_return Fail(r.error() == common::errors::ErrEOF ? common::errors::ErrUnexpectedEOF : r.error());
    if (auto st = co_await writeAll(dst, std::span(buf).first(*r)); !st) co_return st;
    n -= *r;
  }
  co_return Status{};
}

// One line with its CRLF, at most kMaxChunkLine bytes.
Task<Result<std::string>> readLine(net::BufferedConn& c) {
  std::string line;
  while (line.size() < kMaxChunkLine) {
    auto b = co_await c.ReadByte();
    if (!b) co_return Fail(b.error());
    line.push_back(static_cast<char>(*b));
    if (line.ends_with("\r\n")) co_return line;
  }
  co_return Fail(Error("chunk line too long"));
}

Task<Status> copyChunked(net::BufferedConn& src, net::Conn& dst) {
  for (;;) {
    auto line = co_await readLine(src);
    if (!line) co_return Fail(line.error());
    std::string_view sizeText = std::string_view(*line).substr(0, line->size() - 2);
    if (size_t semi = sizeText.find(';'); semi != std::string_view::npos) sizeText = sizeText.substr(0, semi);
    sizeText = trim(sizeText);
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (sizeText.empty() || ec != std::errc() || end != sizeText.data() + sizeText.size()) {
      co_return Fail(Error("bad chunk size"));
    }
    const auto* lb = reinterpret_cast<const uint8_t*>(line->data());
    if (auto st = co_await writeAll(dst, std::span(lb, line->size())); !st) co_return st;
    if (size == 0) break;
    if (auto st = co_await copyN(src, dst, size + 2); !st) co_return st;  // the data and its CRLF
  }
  // Trailers, up to the empty line.
  for (;;) {
    auto line = co_await readLine(src);
    if (!line) co_return Fail(line.error());
    const auto* lb = reinterpret_cast<const uint8_t*>(line->data());
    if (auto st = co_await writeAll(dst, std::span(lb, line->size())); !st) co_return st;
    if (*line == "\r\n") co_return Status{};
  }
}

std::string hostHeaderOf(const Request& req) {
  auto it = req.find(bh::field::host);
  return it == req.end() ? std::string() : std::string(it->value());
}

template <class Message>
std::string serialize(const Message& m) {
  std::string out;
  if constexpr (Message::is_request::value) {
    out = Sprintf("%s %s HTTP/%d.%d\r\n", std::string(m.method_string()), std::string(m.target()), m.version() / 10,
                  m.version() % 10);
  } else {
    out =
        Sprintf("HTTP/%d.%d %03d %s\r\n", m.version() / 10, m.version() % 10, m.result_int(), std::string(m.reason()));
  }
  for (const auto& f : m) {
    out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  }
  return out + "\r\n";
}

}  // namespace

Task<Result<std::string>> ReadHead(net::BufferedConn& c, size_t limit) {
  std::string head;
  while (head.size() < limit) {
    auto b = co_await c.ReadByte();
    if (!b) co_return Fail(b.error());
    head.push_back(static_cast<char>(*b));
    // Leading empty lines before a request line are allowed and skipped.
    if (head == "\r\n" || head == "\n") {
      head.clear();
      continue;
    }
    if (head.ends_with("\r\n\r\n") || head.ends_with("\n\n")) co_return head;
  }
  co_return Fail(Error("HTTP head too large"));
}

Result<Request> ParseRequest(const std::string& head) { return parseHead<true>(head); }
Result<Response> ParseResponse(const std::string& head) { return parseHead<false>(head); }

bool proxyKeepAlive(const Request& req) {
  auto it = req.find("Proxy-Connection");
  if (it == req.end()) return false;
  return common::utils::ToLowerASCII(trim(it->value())) == "keep-alive";
}

bool isUpgradeRequest(const Request& req) {
  for (auto [it, end] = req.equal_range(bh::field::connection); it != end; ++it) {
    std::string_view v = it->value();
    for (size_t start = 0; start <= v.size();) {
      size_t comma = v.find(',', start);
      std::string_view token =
          trim(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (common::utils::EqualFoldASCII(token, "Upgrade")) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

void removeProxyHeaders(bh::fields& f) {
  f.erase("Proxy-Connection");
  f.erase(bh::field::proxy_authenticate);
  f.erase(bh::field::proxy_authorization);
}

void removeHopByHopHeaders(bh::fields& f) {
  removeProxyHeaders(f);
  f.erase(bh::field::te);
  f.erase(bh::field::trailer);
  f.erase("Trailers");
  f.erase(bh::field::transfer_encoding);
  f.erase(bh::field::upgrade);
  std::vector<std::string> named;
  for (auto [it, end] = f.equal_range(bh::field::connection); it != end; ++it) {
    std::string_view v = it->value();
    for (size_t start = 0; start <= v.size();) {
      size_t comma = v.find(',', start);
      std::string token(
          trim(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (!token.empty()) named.push_back(std::move(token));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  f.erase(bh::field::connection);
  for (const auto& n : named) f.erase(n);
}

bool isAbsolute(const Request& req) {
  auto u = boost::urls::parse_absolute_uri(req.target());
  return u && u->has_authority() && !u->host().empty();
}

std::string schemeOf(const Request& req) {
  auto u = boost::urls::parse_absolute_uri(req.target());
  return u ? common::utils::ToLowerASCII(u->scheme()) : std::string();
}

std::string upstreamAddress(const Request& req) {
  std::string host, port, scheme = "http";
  if (auto u = boost::urls::parse_absolute_uri(req.target()); u && u->has_authority()) {
    scheme = common::utils::ToLowerASCII(u->scheme());
    host = std::string(u->encoded_host_address());
    port = std::string(u->port());
  } else {
    const std::string h = hostHeaderOf(req);
    if (auto split = net::SplitHostPort(h)) {
      host = split->first;
      port = split->second;
    } else {
      host = h;
    }
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return net::JoinHostPort(host, port);
}

std::string originForm(const Request& req) {
  Request out = req;
  if (auto u = boost::urls::parse_absolute_uri(req.target()); u && u->has_authority()) {
    std::string path = std::string(u->encoded_path());
    if (path.empty()) path = "/";
    if (u->has_query()) path += "?" + std::string(u->encoded_query());
    out.target(path);
    // The Host header names the target's host and, when written, its port.
    std::string host = std::string(u->encoded_host_address());
    if (u->has_port()) host += ":" + std::string(u->port());
    out.set(bh::field::host, host);
  }
  return serialize(out);
}

std::string serializeHead(const Response& resp) { return serialize(resp); }

void setKeepAlive(Response& resp, bool keepAlive) {
  if (keepAlive) {
    resp.set("Proxy-Connection", "keep-alive");
    resp.set(bh::field::connection, "keep-alive");
    resp.set(bh::field::keep_alive, "timeout=4");
  } else {
    resp.set(bh::field::connection, "close");
  }
}

namespace {

template <bool isRequest>
BodyFraming framingOfHeader(const bh::header<isRequest>& h, bool untilCloseAllowed) {
  for (auto [it, end] = h.equal_range(bh::field::transfer_encoding); it != end; ++it) {
    std::string v = common::utils::ToLowerASCII(it->value());
    if (v.find("chunked") != std::string::npos) return {.kind = BodyFraming::Chunked};
  }
  if (auto it = h.find(bh::field::content_length); it != h.end()) {
    uint64_t n = 0;
    std::string_view v = trim(it->value());
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) {
      return n == 0 ? BodyFraming{} : BodyFraming{.kind = BodyFraming::Length, .length = n};
    }
  }
  return untilCloseAllowed ? BodyFraming{.kind = BodyFraming::UntilClose} : BodyFraming{};
}

}  // namespace

BodyFraming framingOf(const Request& req) { return framingOfHeader(req.base(), false); }

BodyFraming framingOf(const Response& resp, bh::verb method) {
  const unsigned s = resp.result_int();
  if (method == bh::verb::head || (s >= 100 && s < 200) || s == 204 || s == 304) return {};
  return framingOfHeader(resp.base(), true);
}

template <bool isRequest>
void setFraming(bh::header<isRequest>& h, const BodyFraming& f) {
  h.erase(bh::field::transfer_encoding);
  h.erase(bh::field::content_length);
  if (f.kind == BodyFraming::Chunked) h.set(bh::field::transfer_encoding, "chunked");
  if (f.kind == BodyFraming::Length) h.set(bh::field::content_length, std::to_string(f.length));
  if (f.kind == BodyFraming::None && !isRequest) h.set(bh::field::content_length, "0");
}
template void setFraming<true>(bh::header<true>&, const BodyFraming&);
template void setFraming<false>(bh::header<false>&, const BodyFraming&);

bool hasBody(const Request& req) { return framingOf(req).kind != BodyFraming::None; }

Task<Status> copyBody(net::BufferedConn& src, net::Conn& dst, BodyFraming f) {
  switch (f.kind) {
    case BodyFraming::None:
      co_return Status{};
    case BodyFraming::Length:
      co_return co_await copyN(src, dst, f.length);
    case BodyFraming::Chunked:
      co_return co_await copyChunked(src, dst);
    case BodyFraming::UntilClose: {
      std::vector<uint8_t> buf(16384);
      for (;;) {
        auto r = co_await src.Read(buf);
        if (!r) {
          if (r.error() == common::errors::ErrEOF) co_return Status{};
          co_return Fail(r.error());
        }
        if (auto st = co_await writeAll(dst, std::span(buf).first(*r)); !st) co_return st;
      }
    }
  }
  co_return Status{};
}

}  // namespace core::listener::http
