/*
 * Turns asynchronous Asio and Beast reads into blocking calls: runFor starts one operation and
 * runs the client's own io_context on the calling thread until it completes or its time is up.
 * HttpCall uses a fresh connection per request, while ChunkedClient and WsClient keep theirs
 * between calls. Connecting and sending plain HTTP requests are synchronous and fall outside the
 * limits. Nothing runs on a context between calls, so each client belongs to one thread at a time.
 */
#include "testing/rest_client.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Runs one asynchronous operation to its end or until limit passes (then cancels it): the
// error it ended with, or timed_out.
template <class Start>
boost::system::error_code runFor(asio::io_context& io, tcp::socket& s, std::chrono::milliseconds limit, Start start) {
  bool done = false;
  boost::system::error_code result;
  // The handler writes to locals by reference, so runFor must not return before it has run. The
  // trailing parameters absorb extra results such as byte counts.
  start([&](boost::system::error_code ec, auto&&...) {
    done = true;
    result = ec;
  });
  // A context that ran out of work in an earlier call stays stopped, and run_for would return at
  // once without this restart.
  io.restart();
  io.run_for(limit);
  if (!done) {
    boost::system::error_code ignored;
    // Cancelling only makes the operation complete with an error; the second run lets its handler
    // finish while done, result and the caller's buffers still exist.
    s.cancel(ignored);
    io.restart();
    io.run();
    return asio::error::timed_out;
  }
  return result;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class Fields>
void copyHeaders(const Fields& from, std::map<std::string, std::string>& to) {
  // A repeated header keeps only its last value: after two Set-Cookie fields the map holds the
  // second.
  for (const auto& f : from) to[lower(std::string(f.name_string()))] = std::string(f.value());
}

http::request<http::string_body> makeRequest(uint16_t port, const std::string& method, const std::string& target,
                                             const Headers& headers, const std::string& body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool host = false;
  for (const auto& [k, v] : headers) {
    if (lower(k) == "host") host = true;
    req.set(k, v);
  }
  if (!host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // Sets Content-Length from the body, so that an empty PUT or POST still announces a length of 0.
  // For an empty GET the step is skipped and the caller's own framing headers go out as given.
  if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH") req.prepare_payload();
  return req;
}

}  // namespace

// The lookup is exact, so the name must already be in lower case. A missing header and an empty
// one both give "".
std::string HttpReply::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

HttpReply HttpCall(uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                   const std::string& body, std::chrono::milliseconds limit) {
  HttpReply out;
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return out;
  auto req = makeRequest(port, method, target, headers, body);
  req.keep_alive(false);
  http::write(s, req, ec);
  if (ec) return out;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Allows bodies of up to 64 MiB (67,108,864 bytes); a longer one makes the read fail, and the
  // status stays 0.
  parser.body_limit(64 << 20);
  // A HEAD reply may carry a Content-Length but has no body; without skip the parser would wait
  // for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  ec = runFor(io, s, limit, [&](auto h) { http::async_read(s, buf, parser, h); });
  if (ec && ec != http::error::end_of_stream) return out;
  auto res = parser.release();
  out.status = res.result_int();
  copyHeaders(res, out.headers);
  out.body = res.body();
  return out;
}

// io is declared first because the socket is built on it and has to be destroyed before it.
struct ChunkedClient::Impl {
  asio::io_context io;
  tcp::socket s{io};
  asio::streambuf buf;
};

ChunkedClient::ChunkedClient() : impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
ChunkedClient::~ChunkedClient() = default;

unsigned ChunkedClient::Open(uint16_t port, const std::string& target, const Headers& headers) {
  boost::system::error_code ec;
  impl_->s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return 0;
  auto req = makeRequest(port, "GET", target, headers, "");
  http::write(impl_->s, req, ec);
  if (ec) return 0;
  ec = runFor(impl_->io, impl_->s, std::chrono::seconds(10),
              [&](auto h) { asio::async_read_until(impl_->s, impl_->buf, "\r\n\r\n", h); });
  if (ec) return 0;
  std::string head(asio::buffers_begin(impl_->buf.data()), asio::buffers_end(impl_->buf.data()));
  const size_t end = head.find("\r\n\r\n");
  // The read may run past the blank line, so buf can already hold the first chunks. Only the head
  // and its four end bytes are removed; the rest is left for Next().
  impl_->buf.consume(end + 4);
  if (head.size() < 12) return 0;
  // In "HTTP/1.1 200 OK" the status takes the three characters from index 9, hence the check for
  // at least 12.
  return static_cast<unsigned>(std::stoi(head.substr(9, 3)));
}

// Expects buf to begin at a chunk's size line, as Open() and each returned chunk leave it. For
// "5\r\nhello\r\n" lineEnd is 1 and size is 5, so 3 bytes are consumed and 7 more are needed; if 4
// of them are buffered, missing is 3.
std::optional<std::string> ChunkedClient::Next(std::chrono::milliseconds limit) {
  auto ec =
      runFor(impl_->io, impl_->s, limit, [&](auto h) { asio::async_read_until(impl_->s, impl_->buf, "\r\n", h); });
  if (ec) return std::nullopt;
  std::string data(asio::buffers_begin(impl_->buf.data()), asio::buffers_end(impl_->buf.data()));
  const size_t lineEnd = data.find("\r\n");
  // Sizes are hexadecimal, so "1a" means 26; parsing stops at a ";", which skips any chunk
  // extension.
  const size_t size = std::stoul(data.substr(0, lineEnd), nullptr, 16);
  impl_->buf.consume(lineEnd + 2);
  if (size == 0) return std::nullopt;
  if (impl_->buf.size() < size + 2) {
    const size_t missing = size + 2 - impl_->buf.size();
    // The limit applies afresh to this second read, so one call can take up to twice the limit.
    ec = runFor(impl_->io, impl_->s, limit,
                [&](auto h) { asio::async_read(impl_->s, impl_->buf, asio::transfer_exactly(missing), h); });
    if (ec) return std::nullopt;
  }
  std::string chunk(asio::buffers_begin(impl_->buf.data()),
                    asio::buffers_begin(impl_->buf.data()) + static_cast<long>(size));
  impl_->buf.consume(size + 2);
  return chunk;
}

struct WsClient::Impl {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
  std::string rejectBody;
  bool small = false;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

void WsClient::SmallReceiveBuffer() { impl_->small = true; }

unsigned WsClient::Connect(uint16_t port, const std::string& target, const Headers& headers) {
  boost::system::error_code ec;
  auto& sock = impl_->ws.next_layer();
  sock.open(tcp::v4(), ec);
  // The buffer has to shrink between open and connect, because TCP settles its window scaling
  // while connecting.
  if (impl_->small) {
    int size = 4096;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return 0;
  std::string host = "127.0.0.1:" + std::to_string(port);
  for (const auto& [k, v] : headers) {
    if (lower(k) == "host") host = v;
  }
  // The stream keeps this decorator, so it holds its own copy of the headers. Host is left out
  // because async_handshake sets it from its host argument.
  impl_->ws.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
    for (const auto& [k, v] : headers) {
      if (lower(k) != "host") req.set(k, v);
    }
  }));
  beast::websocket::response_type res;
  ec = runFor(impl_->io, sock, std::chrono::seconds(10),
              [&](auto h) { impl_->ws.async_handshake(res, host, target, h); });
  // Stored before ec is checked: a refused upgrade counts as an error, yet res holds the server's
  // reply.
  impl_->rejectBody = res.body();
  if (ec) return res.result_int() == 0 ? 0 : res.result_int();
  return res.result_int();
}

const std::string& WsClient::RejectBody() const { return impl_->rejectBody; }

std::optional<std::string> WsClient::Read(std::chrono::milliseconds limit) {
  beast::flat_buffer buf;
  // async_read joins a message's frames, so one call gives one whole message; a close from the
  // server ends it with an error, hence none.
  auto ec = runFor(impl_->io, impl_->ws.next_layer(), limit, [&](auto h) { impl_->ws.async_read(buf, h); });
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buf.data());
}

}  // namespace testing_support
