// The live routes: traffic rates, the log, the open connections (once or as a stream) and
// closing them.
#include <charconv>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "core/common/task/channel.hpp"
#include "core/common/task/context.hpp"
#include "core/hub/route/router.hpp"
#include "core/hub/route/stream.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/statistic/manager.hpp"

namespace core::hub::route {

namespace json = boost::json;
using bhttp::verb;
using common::task::Context;
using tunnel::statistic::DefaultManager;

namespace {

// Messages a traffic or connection stream may have waiting for its client; one more and the
// client counts as fallen behind.
constexpr size_t kTickQueue = 4;
// The log stream's own queue of events (beyond it, events are dropped for that client only),
// and the encoded lines waiting for the writer.
constexpr size_t kLogQueue = 1024;
constexpr size_t kLogLines = 16;

std::string line(const json::value& v) { return EncodeJSON(v) + "\n"; }

// Upgrades a WebSocket request, else starts the chunked reply.
Task<Result<StreamSinkPtr>> openStream(Exchange& ex) {
  if (ex.Req().IsWebSocketUpgrade()) co_return co_await ex.Upgrade();
  co_return co_await ex.StartChunked();
}

std::string trafficLine() {
  auto [up, down] = DefaultManager().Now();
  json::object o;
  o["up"] = up;
  o["down"] = down;
  return line(o);
}

std::string snapshotLine() { return line(DefaultManager().Snapshot().MarshalJSON()); }

std::string logLine(const log::Event& ev) {
  json::object o;
  o["type"] = ev.Type();
  o["payload"] = ev.Payload;
  return line(o);
}

Task<void> produceTraffic(Feed& feed) {
  for (;;) {
    Status slept = co_await common::task::Sleep(Context::Background(), std::chrono::seconds(1));
    if (!slept) co_return;
    std::string message = trafficLine();
    if (!feed.Offer(std::move(message))) co_return;
  }
}

Task<Reply> traffic(Exchange& ex) {
  auto sink = co_await openStream(ex);
  if (!sink) co_return std::nullopt;
  auto stream = RunStream(*sink, "traffic", ex.Remote(), kTickQueue, produceTraffic);
  co_await std::move(stream);
  co_return std::nullopt;
}

// Moves every event from the subscription into the local queue without waiting; ends (and
// closes the queue) with the subscription.
Task<void> relayLog(log::Subscription sub, std::shared_ptr<common::task::Channel<log::Event>> local) {
  for (;;) {
    auto ev = co_await sub.Receive();
    if (!ev) break;
    (void)local->TrySend(std::move(*ev));
  }
  local->Close();
}

Task<void> produceLog(Feed& feed, log::LogLevel level) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto local = std::make_shared<common::task::Channel<log::Event>>(kLogQueue, ex);
  log::Subscription sub = log::Subscribe();
  common::task::Spawn(ex, relayLog(sub, local), "log stream relay");
  for (;;) {
    auto ev = co_await local->Receive();
    if (!ev) break;
    if (ev->LogLevel.Int() < level.Int()) continue;
    std::string message = logLine(*ev);
    const bool sent = co_await feed.Put(std::move(message));
    if (!sent) break;
  }
  log::UnSubscribe(sub);
  local->Close();
}

Task<Reply> getLogs(Exchange& ex) {
  std::string name = ex.Req().Query("level").value_or("");
  if (name.empty()) name = "info";
  auto level = log::levelMapping.Lookup(name);
  if (!level) co_return ErrorReply(400, kBodyInvalid);
  auto sink = co_await openStream(ex);
  if (!sink) co_return std::nullopt;
  const log::LogLevel wanted = *level;
  std::function<Task<void>(Feed&)> produce = [wanted](Feed& feed) { return produceLog(feed, wanted); };
  auto stream = RunStream(*sink, "logs", ex.Remote(), kLogLines, std::move(produce));
  co_await std::move(stream);
  co_return std::nullopt;
}

Task<void> produceSnapshots(Feed& feed, std::chrono::milliseconds interval) {
  for (bool first = true;; first = false) {
    if (!first) {
      Status slept = co_await common::task::Sleep(Context::Background(), interval);
      if (!slept) co_return;
    }
    std::string message = snapshotLine();
    if (!feed.Offer(std::move(message))) co_return;
  }
}

// The longest stream interval accepted: a day.
constexpr int64_t kMaxIntervalMs = 24LL * 3600 * 1000;

Task<Reply> getConnections(Exchange& ex) {
  if (!ex.Req().IsWebSocketUpgrade()) co_return JSONReply(200, DefaultManager().Snapshot().MarshalJSON());
  int64_t ms = 1000;
  if (auto text = ex.Req().Query("interval"); text && !text->empty()) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    // Zero, negative or absurd intervals are refused like malformed ones.
    if (ec != std::errc() || end != text->data() + text->size() || ms <= 0 || ms > kMaxIntervalMs) {
      co_return ErrorReply(400, kBodyInvalid);
    }
  }
  auto sink = co_await ex.Upgrade();
  if (!sink) co_return std::nullopt;
  const std::chrono::milliseconds interval(ms);
  std::function<Task<void>(Feed&)> produce = [interval](Feed& feed) { return produceSnapshots(feed, interval); };
  auto stream = RunStream(*sink, "connections", ex.Remote(), kTickQueue, std::move(produce));
  co_await std::move(stream);
  co_return std::nullopt;
}

Task<Reply> closeAllConnections(Exchange&) {
  for (const auto& t : DefaultManager().Snapshot().Connections) (void)t->Abort();
  co_return NoContent();
}

Task<Reply> closeConnection(Exchange& ex) {
  const std::string& id = ex.Req().segments.at(1);  // as it stands, not decoded
  for (const auto& t : DefaultManager().Snapshot().Connections) {
    if (t->ID() == id) {
      (void)t->Abort();
      break;
    }
  }
  co_return NoContent();
}

}  // namespace

void connectionRoutes(const RouteTable& t) {
  t.add(verb::get, "/traffic", traffic);
  t.add(verb::get, "/logs", getLogs);
  t.add(verb::get, "/connections", getConnections);
  t.add(verb::delete_, "/connections", closeAllConnections);
  t.add(verb::delete_, "/connections/{id}", closeConnection);
}

}  // namespace core::hub::route
