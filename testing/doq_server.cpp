/*
 * Answers DNS questions with a fixed address over two transports that share one pattern. A
 * connection handler runs inside a QuicServer and captures the shared State rather than the server
 * object, so a session still running holds its own reference to the record. Each query or request
 * is recorded under the mutex before it is parsed, so malformed ones show up in Queries() and
 * Requests() too.
 */
#include "testing/doq_server.hpp"

#include "core/common/base64/base64.hpp"
#include "core/transport/http3/conn.hpp"
#include "testing/dns_fakes.hpp"

namespace testing_support {

namespace net = core::common::net;
namespace task = core::common::task;
using task::Context;
using task::Task;

namespace {

// Handles one stream, which carries one query: read, record, answer, close the write side. A short
// read, a message that doesn't parse or a failed write ends it without a further reply.
Task<void> answer(quic::StreamPtr s, std::shared_ptr<DoQServer::State> state) {
  uint8_t prefix[2];
  auto got = co_await net::ReadFull(*s, prefix);
  if (!got) co_return;
  // The length prefix is big-endian: bytes 0x01 0x2C give 256 + 44 = 300.
  std::vector<uint8_t> q((size_t{prefix[0]} << 8) | prefix[1]);
  got = co_await net::ReadFull(*s, q);
  if (!got) co_return;
  bool pieces;
  {
    // The lock ends with this block, so it isn't held across the co_awaits below.
    std::lock_guard l(state->mu);
    state->queries.push_back(q);
    pieces = state->pieces;
  }
  auto query = Msg::Unpack(q);
  if (!query) co_return;
  auto reply = Reply(*query, {"10.1.2.3"}, 60);
  auto wire = reply.Pack();
  if (!wire) co_return;
  std::vector<uint8_t> out(2 + wire->size());
  out[0] = static_cast<uint8_t>(wire->size() >> 8);
  out[1] = static_cast<uint8_t>(wire->size());
  std::copy(wire->begin(), wire->end(), out.begin() + 2);
  // With pieces set, a 45-byte reply plus its prefix makes 47 bytes, sent as nine writes of 5 and
  // one of 2; otherwise one write carries everything.
  const size_t step = pieces ? 5 : out.size();
  for (size_t off = 0; off < out.size(); off += step) {
    const size_t n = std::min(step, out.size() - off);
    auto w = co_await s->Write(std::span<const uint8_t>(out.data() + off, n));
    if (!w) co_return;
    if (pieces) co_await task::Sleep(Context::Background(), std::chrono::milliseconds(5));
  }
  (void)s->CloseWrite();
}

}  // namespace

DoQServer::DoQServer(const Certificate& cert, DoQOptions opts) : state_(std::make_shared<State>()) {
  // Set without the lock because no handler can run until the server is created below.
  state_->pieces = opts.Pieces;
  auto cfg = QuicServerConfig(cert, {"doq"});
  cfg.MaxIdleTimeout = opts.IdleTimeout;
  auto state = state_;
  auto handler = [state](quic::ConnectionPtr c) -> Task<void> {
    for (;;) {
      auto s = co_await c->AcceptStream(Context::Background());
      if (!s) co_return;
      // A task per stream lets the loop accept the next query while a slow, piecewise answer is
      // still going out.
      task::Spawn(answer(*s, state), "doq test query");
    }
  };
  server_ = std::make_unique<QuicServer>(cert, std::move(cfg), handler);
}

std::vector<std::vector<uint8_t>> DoQServer::Queries() const {
  std::lock_guard l(state_->mu);
  return state_->queries;
}

namespace {

namespace http3 = core::transport::http3;

http3::Response dohAnswer(const http3::Request& req, const std::shared_ptr<DoH3Server::State>& state) {
  std::string accept;
  for (const auto& h : req.Headers) {
    // Later accept headers replace earlier ones; without one, the recorded line ends in a blank.
    if (h.Name == "accept") accept = h.Value;
  }
  {
    std::lock_guard l(state->mu);
    state->requests.push_back(req.Method + " " + req.Path + " " + accept);
  }
  http3::Response resp;
  // Matches only when dns is the first parameter, and everything after it is decoded. For
  // "/dns-query?dns=AAAB" the match is at 10, so the value starts at 15.
  const auto q = req.Path.find("?dns=");
  if (q == std::string::npos) {
    resp.Status = 400;
    return resp;
  }
  auto raw = core::common::base64::Decode(req.Path.substr(q + 5), core::common::base64::RawURLEncoding);
  if (!raw) {
    resp.Status = 400;
    return resp;
  }
  auto query = Msg::Unpack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  if (!query) {
    resp.Status = 400;
    return resp;
  }
  auto wire = Reply(*query, {"10.1.2.3"}, 60).Pack();
  if (!wire) {
    resp.Status = 500;
    return resp;
  }
  resp.Status = 200;
  resp.Headers.push_back({"content-type", "application/dns-message"});
  resp.Body = std::move(*wire);
  return resp;
}

}  // namespace

DoH3Server::DoH3Server(const Certificate& cert, uint16_t port) : state_(std::make_shared<State>()) {
  auto state = state_;
  auto handler = [state](quic::ConnectionPtr c) {
    return http3::Serve(std::move(c), [state](const http3::Request& req) { return dohAnswer(req, state); });
  };
  server_ = std::make_unique<QuicServer>(cert, QuicServerConfig(cert, {"h3"}), handler, port);
}

std::vector<std::string> DoH3Server::Requests() const {
  std::lock_guard l(state_->mu);
  return state_->requests;
}

}  // namespace testing_support
