// The streaming routes' delivery: a producer offers messages into a bounded queue that one
// writer drains to the client. A client that lets the queue fill up, or whose write stalls past
// streamWriteLimit, is dropped and logged; nothing waits for it and nothing piles up.
//
//   co_await RunStream(sink, "traffic", remote, 8, [](Feed& f) -> Task<void> {
//     while (f.Offer(nextMessage())) co_await sleep();
//   });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/common/task/channel.hpp"
#include "core/hub/route/router.hpp"

namespace core::hub::route {

// How long one message may take to reach a client before the client counts as stalled.
extern std::atomic<std::chrono::milliseconds> streamWriteLimit;

class Feed {
 public:
  Feed(size_t capacity, common::task::Executor ex, std::string name, std::string remote)
      : queue_(capacity, std::move(ex)), name_(std::move(name)), remote_(std::move(remote)) {}
  // Queues one message; false once the client fell behind or is gone: stop producing then.
  bool Offer(std::string message);
  // Queues one message, waiting while the queue is full (the writer's stall limit still
  // drops a client that stops reading); false once the client is gone.
  Task<bool> Put(std::string message);
  // Ends the stream from the producer's side.
  void Close() { queue_.Close(); }

 private:
  friend Task<void> RunStream(StreamSinkPtr, std::string, std::string, size_t, std::function<Task<void>(Feed&)>);
  friend Task<void> writeAll(std::shared_ptr<Feed> feed, StreamSinkPtr sink);
  void dropped(std::string_view why);

  common::task::Channel<std::string> queue_;
  std::string name_;
  std::string remote_;
  bool dropped_ = false;
};

// Runs the stream until the producer returns, the client goes away or falls behind.
Task<void> RunStream(StreamSinkPtr sink, std::string name, std::string remote, size_t capacity,
                     std::function<Task<void>(Feed&)> produce);

}  // namespace core::hub::route
