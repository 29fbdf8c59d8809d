#include "testing/doq_server.hpp"

#include "testing/dns_fakes.hpp"

namespace testing_support {

namespace net = core::common::net;
namespace task = core::common::task;
using task::Context;
using task::Task;

namespace {

Task<void> answer(quic::StreamPtr s, std::shared_ptr<DoQServer::State> state) {
  uint8_t prefix[2];
  auto got = co_await net::ReadFull(*s, prefix);
  if (!got) co_return;
  std::vector<uint8_t> q((size_t{prefix[0]} << 8) | prefix[1]);
  got = co_await net::ReadFull(*s, q);
  if (!got) co_return;
  bool pieces;
  {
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
  state_->pieces = opts.Pieces;
  auto cfg = QuicServerConfig(cert, {"doq"});
  cfg.MaxIdleTimeout = opts.IdleTimeout;
  auto state = state_;
  auto handler = [state](quic::ConnectionPtr c) -> Task<void> {
    for (;;) {
      auto s = co_await c->AcceptStream(Context::Background());
      if (!s) co_return;
      task::Spawn(answer(*s, state), "doq test query");
    }
  };
  server_ = std::make_unique<QuicServer>(cert, std::move(cfg), handler);
}

std::vector<std::vector<uint8_t>> DoQServer::Queries() const {
  std::lock_guard l(state_->mu);
  return state_->queries;
}

}  // namespace testing_support
