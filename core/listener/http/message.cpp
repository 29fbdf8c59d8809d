/*
 * Turns HTTP/1.x head text into Beast messages, works out where each body ends, rewrites heads for
 * forwarding and relays bodies block by block. A head goes through ParseRequest or ParseResponse
 * and then framingOf, which has to see Transfer-Encoding before removeHopByHopHeaders erases it;
 * setFraming can write the framing back afterwards. copyBody takes the same BodyFraming and moves
 * the bytes from one connection to the other. The functions share no changing state, and framing
 * faults come back as errors built on ErrBadFraming.
 */
#include "core/listener/http/message.hpp"

#include <charconv>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/url/parse.hpp>

#include "core/common/format/format.hpp"
#include "core/common/utils/strings.hpp"

namespace core::listener::http {

namespace bh = boost::beast::http;

const Error ErrBadFraming = Error::Sentinel("http: malformed message framing");

namespace {

// The trailer section of a chunked body is bounded like a head.
constexpr size_t kMaxTrailers = 64 * 1024;

// Strips only spaces and tabs, so a stray CR stays in the result for the caller's own checks to
// meet. The result is a view into the caller's memory.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error badFraming(std::string_view what) { return common::errors::WrapAs(Error(std::string(what)), ErrBadFraming); }

// Success is judged by whether the parser reached the end of the header, so text cut off before
// the empty line gives an error and not a half-filled message.
template <bool isRequest>
Result<bh::message<isRequest, bh::empty_body>> parseHead(const std::string& head) {
  bh::parser<isRequest, bh::empty_body> p;
  // Beast's default header limit could turn down a large head that is already in memory; a limit
  // one byte above its size cannot be reached.
  p.header_limit(static_cast<uint32_t>(head.size() + 1));
  // The body is never parsed here (it is streamed), so the length it announces has no bound.
  p.body_limit(boost::none);
  // Without eager parsing, put stops once the header is complete and does not go on to the body.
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

// The text is held by reference across the suspension, so the caller has to keep the string alive
// until the task is done.
Task<Status> writeText(net::Conn& c, const std::string& text) {
  co_return co_await writeAll(c, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Relays exactly n bytes and reads the next block only after the last one is written, so a slow
// receiver holds back the reading. With n = 40000 and full reads the blocks are 16384, 16384 and
// 7232 bytes. The cap at n leaves whatever follows the body unread in src.
Task<Status> copyN(net::BufferedConn& src, net::Conn& dst, uint64_t n) {
  std::vector<uint8_t> buf(16384);
  while (n > 0) {
    auto r = co_await src.Read(std::span(buf).first(static_cast<size_t>(std::min<uint64_t>(n, buf.size()))));
    // Bytes are still owed inside the loop, so an end of stream means a cut-off body, unlike the
    // normal end copyBody accepts for UntilClose.
    if (!r) co_return Fail(r.error() == common::errors::ErrEOF ? common::errors::ErrUnexpectedEOF : r.error());
    if (auto st = co_await writeAll(dst, std::span(buf).first(*r)); !st) co_return st;
    n -= *r;
  }
  co_return Status{};
}

// One line of a chunked body; a longer one is a framing fault.
Task<Result<std::string>> readChunkLine(net::BufferedConn& c) {
  auto line = co_await component::http::ReadLine(c, kMaxChunkLine);
  if (!line && line.error() == component::http::ErrHeadTooLarge) co_return Fail(badFraming("chunk line too long"));
  co_return line;
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The chunk-size of a chunk line: hex digits, then optional extensions after ';'. A size that
// does not fit a signed 64-bit length (what servers count bodies in) is a fault, never wrapped
// around.
std::optional<uint64_t> chunkSize(std::string_view line) {
  if (!line.ends_with("\r\n")) return std::nullopt;
  std::string_view text = line.substr(0, line.size() - 2);
  if (size_t semi = text.find(';'); semi != std::string_view::npos) text = text.substr(0, semi);
  text = trim(text);
  if (text.empty()) return std::nullopt;
  uint64_t size = 0;
  for (char ch : text) {
    const int d = hexDigit(ch);
    // The test comes before the shift: a size above UINT64_MAX >> 4 has bits in its top four
    // places that the shift would drop. For "1A;x" the loop gets 1, then 1 << 4 | 10 = 26.
    if (d < 0 || size > (UINT64_MAX >> 4)) return std::nullopt;
    size = size << 4 | static_cast<uint64_t>(d);
  }
  // Sixteen digits can pass the shift test and still be too big: 8000000000000000 gives 2^63, one
  // more than INT64_MAX.
  if (size > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return size;
}

// Each size line and CRLF is checked first and then forwarded byte for byte, extensions included,
// so dst gets the chunk boundaries src sent.
Task<Status> copyChunked(net::BufferedConn& src, net::Conn& dst) {
  for (;;) {
    auto line = co_await readChunkLine(src);
    if (!line) co_return Fail(line.error());
    auto size = chunkSize(*line);
    if (!size) co_return Fail(badFraming("bad chunk size"));
    if (auto st = co_await writeText(dst, *line); !st) co_return st;
    if (*size == 0) break;
    if (auto st = co_await copyN(src, dst, *size); !st) co_return st;
    // The data ends with exactly CRLF: anything else means the sizes were not what they said.
    uint8_t crlf[2];
    if (auto st = co_await net::ReadFull(src, crlf); !st) co_return st;
    if (crlf[0] != '\r' || crlf[1] != '\n') co_return Fail(badFraming("chunk data not followed by CRLF"));
    if (auto st = co_await writeAll(dst, crlf); !st) co_return st;
  }
  // Trailers, up to the empty line.
  for (size_t total = 0;;) {
    auto line = co_await readChunkLine(src);
    if (!line) co_return Fail(line.error());
    // Line endings count too, and the sum is tested before the line is forwarded, so many short
    // trailers cannot add up without bound.
    total += line->size();
    if (total > kMaxTrailers) co_return Fail(badFraming("trailers too large"));
    if (!line->ends_with("\r\n")) co_return Fail(badFraming("trailer line without CRLF"));
    if (auto st = co_await writeText(dst, *line); !st) co_return st;
    // The empty line has to reach dst before the return, or the receiver would wait for more
    // trailers.
    if (*line == "\r\n") co_return Status{};
  }
}

std::string hostHeaderOf(const Request& req) {
  auto it = req.find(bh::field::host);
  return it == req.end() ? std::string() : std::string(it->value());
}

// The head of m as it goes on the wire: start line, each field as it stands, the empty line.
template <bool isRequest>
std::string serialize(const bh::header<isRequest>& m) {
  std::string start;
  if constexpr (isRequest) {
    start = Sprintf("%s %s HTTP/%d.%d", std::string(m.method_string()), std::string(m.target()), m.version() / 10,
                    m.version() % 10);
  } else {
    start = Sprintf("HTTP/%d.%d %03d %s", m.version() / 10, m.version() % 10, m.result_int(), std::string(m.reason()));
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : m) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return component::http::WriteHead(start, fields);
}

}  // namespace

Result<Request> ParseRequest(const std::string& head) { return parseHead<true>(head); }
Result<Response> ParseResponse(const std::string& head) { return parseHead<false>(head); }

// The whole value is compared, not a list of tokens, so "keep-alive, x" does not count. A request
// without the field gives false.
bool proxyKeepAlive(const Request& req) {
  auto it = req.find("Proxy-Connection");
  if (it == req.end()) return false;
  return common::utils::ToLowerASCII(trim(it->value())) == "keep-alive";
}

bool isUpgradeRequest(const Request& req) {
  for (auto [it, end] = req.equal_range(bh::field::connection); it != end; ++it) {
    std::string_view v = it->value();
    // start may equal v.size(), after a trailing comma or for an empty value; substr accepts that
    // position and gives an empty token, which matches nothing.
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
  // The names are copied out first, because the values they come from belong to the Connection
  // fields erased below. With "close, X-Trace" the X-Trace header goes too; erasing an absent name
  // does nothing.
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

// A target such as "/a" fails to parse as an absolute URI. "host:443" does parse, as a scheme with
// a path, which is why a non-empty host is asked for as well.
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
  // When the split fails, a Host value such as "[::1]" arrives here whole; JoinHostPort is given
  // the bare address.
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
  return serialize(out.base());
}

std::string serializeHead(const Response& resp) { return serialize(resp.base()); }

std::string keepAliveValue() { return "timeout=" + std::to_string(keepAliveIdleTimeout.count()); }

void setKeepAlive(Response& resp, bool keepAlive) {
  if (keepAlive) {
    resp.set("Proxy-Connection", "keep-alive");
    resp.set(bh::field::connection, "keep-alive");
    resp.set(bh::field::keep_alive, keepAliveValue());
  } else {
    resp.set(bh::field::connection, "close");
  }
}

namespace {

// The elements of a comma-separated header list, trimmed, the empty ones left out.
std::vector<std::string_view> listElements(std::string_view v) {
  // The elements are views into v and must not outlive the header value. "a, ,b" gives "a" and
  // "b".
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= v.size();) {
    size_t comma = v.find(',', start);
    std::string_view e =
        trim(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!e.empty()) out.push_back(e);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The framing a head announces. A request whose body's end is in doubt is refused; a response
// in doubt about its transfer coding runs until the upstream closes, as the rules for
// responses say.
template <bool isRequest>
Result<BodyFraming> framingOfHeader(const bh::header<isRequest>& h) {
  std::vector<std::string> codings;
  // Kept apart from codings because a field with an empty value lists nothing yet still counts as
  // present, and a request carrying it is refused.
  bool transferEncoding = false;
  for (auto [it, end] = h.equal_range(bh::field::transfer_encoding); it != end; ++it) {
    transferEncoding = true;
    for (auto e : listElements(it->value())) codings.push_back(common::utils::ToLowerASCII(e));
  }
  std::optional<uint64_t> length;
  bool hasLength = false;
  for (auto [it, end] = h.equal_range(bh::field::content_length); it != end; ++it) {
    hasLength = true;
    auto elements = listElements(it->value());
    if (elements.empty()) return Fail(badFraming("empty Content-Length"));
    for (auto v : elements) {
      uint64_t n = 0;
      auto [stop, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars has to use up the whole element: "5x" stops early, and a number beyond 64 bits
      // sets ec. front() is defined because listElements drops empty elements.
      if (ec != std::errc() || stop != v.data() + v.size() || v.front() == '+' || v.front() == '-') {
        return Fail(badFraming("malformed Content-Length"));
      }
      // Repeated values are accepted when they agree: "5, 5" counts as 5, "5, 6" is refused.
      if (length && *length != n) return Fail(badFraming("Content-Length values differ"));
      length = n;
    }
  }
  if (transferEncoding) {
    const bool chunkedLast = !codings.empty() && codings.back() == "chunked";
    const auto chunkedCount = std::count(codings.begin(), codings.end(), "chunked");
    if constexpr (isRequest) {
      if (!chunkedLast || chunkedCount != 1) return Fail(badFraming("transfer coding is not a final chunked"));
      if (hasLength) return Fail(badFraming("both Transfer-Encoding and Content-Length"));
      if (h.version() < 11) return Fail(badFraming("Transfer-Encoding in an HTTP/1.0 request"));
    } else {
      // A response may carry a Content-Length as well; the chunks then decide where the body ends
      // and the length is ignored.
      if (chunkedLast && chunkedCount == 1 && h.version() >= 11) return BodyFraming{.kind = BodyFraming::Chunked};
      return BodyFraming{.kind = BodyFraming::UntilClose};
    }
    return BodyFraming{.kind = BodyFraming::Chunked};
  }
  if (length) return *length == 0 ? BodyFraming{} : BodyFraming{.kind = BodyFraming::Length, .length = *length};
  return isRequest ? BodyFraming{} : BodyFraming{.kind = BodyFraming::UntilClose};
}

}  // namespace

Result<BodyFraming> framingOf(const Request& req) { return framingOfHeader(req.base()); }

Result<BodyFraming> framingOf(const Response& resp, bh::verb method) {
  const unsigned s = resp.result_int();
  // These answers are settled before the headers are looked at: a HEAD answer may announce a
  // length whose bytes never come, and copyBody would wait for them.
  if (method == bh::verb::head || (s >= 100 && s < 200) || s == 204 || s == 304) return BodyFraming{};
  return framingOfHeader(resp.base());
}

template <bool isRequest>
void setFraming(bh::header<isRequest>& h, const BodyFraming& f) {
  h.erase(bh::field::transfer_encoding);
  h.erase(bh::field::content_length);
  if (f.kind == BodyFraming::Chunked) h.set(bh::field::transfer_encoding, "chunked");
  if (f.kind == BodyFraming::Length) h.set(bh::field::content_length, std::to_string(f.length));
  // Without a framing header a response is read until the connection closes, so an empty one
  // states its zero length. A request without one simply has no body.
  if (f.kind == BodyFraming::None && !isRequest) h.set(bh::field::content_length, "0");
}
// The header only declares the template, so other translation units link to these two
// instantiations.
template void setFraming<true>(bh::header<true>&, const BodyFraming&);
template void setFraming<false>(bh::header<false>&, const BodyFraming&);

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
          // Closing is the only end marker this framing has, so end of stream counts as success.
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
