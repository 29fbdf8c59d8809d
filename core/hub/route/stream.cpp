/*
 * Runs a stream as three concurrent tasks: the caller's producer, a writer that moves messages
 * from the feed's queue to the sink, and the sink's drain. The first to finish cancels the others,
 * and then feed and sink are closed. Producer and writer meet only at the queue, so closing it on
 * a drop makes the next Offer return false.
 */
#include "core/hub/route/stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/task/context.hpp"
#include "core/log/log.hpp"

namespace core::hub::route {

using namespace boost::asio::experimental::awaitable_operators;
using common::task::Context;

std::atomic<std::chrono::milliseconds> streamWriteLimit{std::chrono::seconds(10)};

bool Feed::Offer(std::string message) {
  if (dropped_ || !queue_.IsOpen()) return false;
  if (queue_.TrySend(std::move(message))) return true;
  // TrySend also fails on a closed queue; only a failure with the queue still open means a full
  // one and drops the client.
  if (queue_.IsOpen()) dropped("its queue is full");
  return false;
}

Task<bool> Feed::Put(std::string message) {
  if (dropped_) co_return false;
  auto st = co_await queue_.Send(std::move(message));
  co_return st.has_value();
}

void Feed::dropped(std::string_view why) {
  if (dropped_) return;
  // Set before the close, so one feed logs at most one warning.
  dropped_ = true;
  log::Warnln("[REST-API] %s stream client %s dropped: %s", name_, remote_, why);
  queue_.Close();
}

Task<void> writeAll(std::shared_ptr<Feed> feed, StreamSinkPtr sink) {
  for (;;) {
    auto message = co_await feed->queue_.Receive();
    if (!message) co_return;
    auto write = sink->Write(*message);
    auto stall = common::task::Sleep(Context::Background(), streamWriteLimit.load());
    // The first to end cancels the other: index 0 is the write, 1 the time limit.
    auto outcome = co_await (std::move(write) || std::move(stall));
    if (outcome.index() == 1) {
      feed->dropped("a write stalled");
      co_return;
    }
    if (!std::get<0>(outcome)) co_return;  // the client went away
  }
}

Task<void> RunStream(StreamSinkPtr sink, std::string name, std::string remote, size_t capacity,
                     std::function<Task<void>(Feed&)> produce) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto feed = std::make_shared<Feed>(capacity, ex, std::move(name), std::move(remote));
  auto producer = produce(*feed);
  auto writer = writeAll(feed, sink);
  auto drain = sink->Drain();
  co_await (std::move(producer) || std::move(writer) || std::move(drain));
  feed->Close();
  sink->Close();
}

}  // namespace core::hub::route
