#include "core/adapter/adapter.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json/value_from.hpp>

#include "core/common/clock/clock.hpp"

namespace core::adapter {

std::atomic<bool> UnifiedDelay{false};

namespace {

constexpr auto dialTimeout = std::chrono::seconds(5);
constexpr uint16_t unknownDelay = 0xFFFF;

boost::json::value sortedKeys(const boost::json::value& v, bool deep);

// o's members in ascending key order; with deep, the members of nested objects too.
boost::json::object sortedObject(const boost::json::object& o, bool deep) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  out.reserve(members.size());
  for (auto* kv : members) out.emplace(kv->key(), deep ? sortedKeys(kv->value(), true) : kv->value());
  return out;
}

boost::json::value sortedKeys(const boost::json::value& v, bool deep) {
  if (v.is_object()) return sortedObject(v.as_object(), deep);
  if (!v.is_array()) return v;
  boost::json::array out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) out.push_back(sortedKeys(e, deep));
  return out;
}

}  // namespace

Proxy::Proxy(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

uint16_t Proxy::LastDelay() const {
  if (!alive_.load()) return unknownDelay;
  if (history_.Len() == 0) return unknownDelay;
  const uint16_t d = history_.Last().Delay;
  return d == 0 ? unknownDelay : d;
}

Task<Result<ConnPtr>> Proxy::Dial(MetadataPtr metadata) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), dialTimeout);
  auto r = co_await adapter_->DialContext(ctx, std::move(metadata), {});
  cancel();
  co_return r;
}

Task<Result<PacketConnPtr>> Proxy::DialUDP(MetadataPtr metadata) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), dialTimeout);
  auto r = co_await adapter_->ListenPacketContext(ctx, std::move(metadata), {});
  cancel();
  co_return r;
}

void Proxy::record(bool ok, uint16_t delay) {
  alive_.store(ok);
  history_.Put(constant::DelayHistory{common::clock::WallNow(), ok ? delay : uint16_t{0}});
  if (history_.Len() > maxDelayHistory) history_.Pop();
}

Task<Result<uint16_t>> Proxy::URLTest(Context ctx, std::string url) {
  const bool unified = UnifiedDelay.load();
  auto r = co_await urlTest(ctx, *adapter_, std::move(url), unified);
  record(r.has_value(), r.value_or(0));
  co_return r;
}

boost::json::object Proxy::MarshalJSON() const {
  // The adapter's own members read as a generic document (every object sorted), then the
  // wrapper's members over them; the history entries keep their own member order.
  boost::json::object o = sortedObject(adapter_->MarshalJSON(), true);
  boost::json::array history;
  for (const auto& h : history_.Copy()) history.push_back(boost::json::value_from(h));
  o["history"] = std::move(history);
  o["name"] = adapter_->Name();
  o["udp"] = adapter_->SupportUDP();
  o["xudp"] = adapter_->SupportXUDP();
  o["tfo"] = adapter_->SupportTFO();
  return sortedObject(o, false);
}

}  // namespace core::adapter
