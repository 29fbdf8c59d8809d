// The proxy, group and provider routes: the tables of the running configuration, delay tests,
// selection changes, provider updates and health checks.
#include <charconv>

#include <boost/json.hpp>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outboundgroup/selector.hpp"
#include "core/common/format/format.hpp"
#include "core/common/task/context.hpp"
#include "core/component/profile/cachefile/cachefile.hpp"
#include "core/hub/route/route.hpp"
#include "core/hub/route/router.hpp"
#include "core/rules/provider/provider.hpp"
#include "core/tunnel/proxies.hpp"
#include "core/tunnel/tunnel.hpp"

namespace core::hub::route {

namespace json = boost::json;
using bhttp::verb;
using common::task::Context;

namespace {

// The adapter or group a table entry wraps.
constant::ProxyAdapterPtr adapterOf(const constant::ProxyPtr& p) {
  // An entry that is not an adapter::Proxy is returned as it is, so callers can cast the result
  // without caring whether it was wrapped.
  if (auto* wrapped = dynamic_cast<adapter::Proxy*>(p.get())) return wrapped->Adapter();
  return p;
}

// Null for an entry that is no group; the group routes use that as their test.
std::shared_ptr<constant::Group> groupOf(const constant::ProxyPtr& p) {
  return std::dynamic_pointer_cast<constant::Group>(adapterOf(p));
}

// Looks the path's {name} up in the running table and returns null when it is absent. The caller
// gets its own pointer to the entry, so a handler can go on using it across a co_await after the
// table has been let go.
constant::ProxyPtr findProxy(Exchange& ex) {
  auto table = tunnel::Proxies();
  auto it = table->find(ex.Req().params["name"]);
  return it == table->end() ? nullptr : it->second;
}

// A decimal integer within [lo, hi], as the delay tests read "timeout".
std::optional<int64_t> parseBounded(const std::optional<std::string>& text, int64_t lo, int64_t hi) {
  // A missing or empty value, trailing text and a number out of range all give nullopt, which
  // callers answer with 400. from_chars accepts no plus sign, so one is removed first: "+300"
  // gives 300. "300ms" fails because the whole text must be consumed, and "40000" fails under the
  // 16-bit bounds of the single proxy test, whose upper limit is 32767.
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

Task<Reply> getProxies(Exchange&) {
  auto table = tunnel::Proxies();
  json::object proxies;
  for (const auto& [name, p] : *table) proxies[name] = p->MarshalJSON();
  json::object o;
  o["proxies"] = std::move(proxies);
  co_return JSONReply(200, o);
}

Task<Reply> getProxy(Exchange& ex) {
  auto p = findProxy(ex);
  if (!p) co_return ErrorReply(404, kNotFound);
  co_return JSONReply(200, p->MarshalJSON());
}

// Answers 404 for an unknown proxy, 400 for a bad timeout, 504 when the time ran out and 503 when
// the test failed or measured 0. A missing url is handed to the test as an empty string.
Task<Reply> getProxyDelay(Exchange& ex) {
  auto p = findProxy(ex);
  if (!p) co_return ErrorReply(404, kNotFound);
  const std::string url = ex.Req().Query("url").value_or("");
  auto timeout = parseBounded(ex.Req().Query("timeout"), INT16_MIN, INT16_MAX);
  if (!timeout) co_return ErrorReply(400, kBodyInvalid);
  // Not bound to the request: the test is recorded in the proxy's history either way.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(*timeout));
  auto delay = co_await p->URLTest(ctx, url);
  // Read before cancel(), which would itself mark the context as done and turn every result into a
  // timeout. An expired context takes precedence even when a delay came back.
  const bool timedOut = ctx.Done();
  cancel();
  if (timedOut) co_return ErrorReply(504, kTimeout);
  if (!delay || *delay == 0) co_return ErrorReply(503, "An error occurred in the delay test");
  json::object o;
  o["delay"] = *delay;
  co_return JSONReply(200, o);
}

// The arguments are taken by value because the task is spawned and can outlive the request
// handler; its frame then owns the hook and both names.
Task<void> callHook(SelectorChangedFunc hook, std::string group, std::string name) {
  hook(std::move(group), std::move(name));
  co_return;
}

// Selects a member in three steps: the group's Set, the record in the cache file, then the hook. A
// refused Set returns 400 before the other two, so no selection that the group rejected is stored
// or announced.
Task<Reply> updateProxy(Exchange& ex) {
  auto p = findProxy(ex);
  if (!p) co_return ErrorReply(404, kNotFound);
  auto body = DecodeBody(ex.Req().http.body());
  if (!body || !body->is_object()) co_return ErrorReply(400, kBodyInvalid);
  std::string name;
  // A body without "name" is not refused here: the empty name goes to Set, which decides. A name
  // of another JSON type is a 400.
  if (auto it = body->as_object().find("name"); it != body->as_object().end()) {
    if (!it->value().is_string()) co_return ErrorReply(400, kBodyInvalid);
    name = std::string(it->value().as_string());
  }
  // The cast is made on the unwrapped adapter, since the selection interface belongs to the group
  // and not to the table's wrapper around it.
  auto selectable = std::dynamic_pointer_cast<adapter::outboundgroup::SelectAble>(adapterOf(p));
  if (!selectable) co_return ErrorReply(400, "Must be a Selector");
  if (auto st = co_await selectable->Set(name); !st) {
    co_return ErrorReply(400, Sprintf("Selector update error: %s", st.error().Message()));
  }
  const std::string group = p->Name();
  auto store = [group, name] {
    component::profile::cachefile::Cache()->SetSelected(group, name);
    return true;
  };
  // The cache write is blocking work, and the reply waits for it. updateProfile reads such stored
  // selections when a later profile with store-selected is applied.
  auto op = common::task::RunBlocking(std::move(store));
  (void)co_await std::move(op);
  // The hook is a copy taken under its lock and runs as a separate task, so the client's reply
  // does not wait for it.
  if (auto hook = selectorChangedHook()) {
    common::task::Spawn(callHook(std::move(hook), group, name), "selector changed hook");
  }
  co_return NoContent();
}

// Uses the key "proxies" like getProxies, but its value is an array of groups, not an object keyed
// by name.
Task<Reply> getGroups(Exchange&) {
  auto table = tunnel::Proxies();
  json::array groups;
  for (const auto& [name, p] : *table) {
    if (groupOf(p)) groups.push_back(p->MarshalJSON());
  }
  json::object o;
  o["proxies"] = std::move(groups);
  co_return JSONReply(200, o);
}

// A name that exists but is a plain proxy gets the same 404 as an unknown one.
Task<Reply> getGroup(Exchange& ex) {
  auto p = findProxy(ex);
  if (!p || !groupOf(p)) co_return ErrorReply(404, kNotFound);
  co_return JSONReply(200, p->MarshalJSON());
}

// Tests the group's members under one shared timeout, which may use the full 32-bit range of
// milliseconds, and replies with an object of delays by name. Whatever error the group's test
// returns is answered with 504 and its message, without the separate timeout and failure cases of
// getProxyDelay.
Task<Reply> getGroupDelay(Exchange& ex) {
  auto p = findProxy(ex);
  auto group = p ? groupOf(p) : nullptr;
  if (!group) co_return ErrorReply(404, kNotFound);
  const std::string url = ex.Req().Query("url").value_or("");
  auto timeout = parseBounded(ex.Req().Query("timeout"), INT32_MIN, INT32_MAX);
  if (!timeout) co_return ErrorReply(400, kBodyInvalid);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(*timeout));
  auto delays = co_await group->URLTest(ctx, url);
  cancel();
  if (!delays) co_return ErrorReply(504, delays.error().Message());
  json::object o;
  for (const auto& [name, d] : *delays) o[name] = d;
  co_return JSONReply(200, o);
}

// The provider counterpart of findProxy, with null for an unknown name.
constant::provider::ProxyProviderPtr findProvider(Exchange& ex) {
  auto table = tunnel::Providers();
  auto it = table->find(ex.Req().params["name"]);
  return it == table->end() ? nullptr : it->second;
}

Task<Reply> getProviders(Exchange&) {
  json::object providers;
  for (const auto& [name, p] : *tunnel::Providers()) providers[name] = p->MarshalJSON();
  json::object o;
  o["providers"] = std::move(providers);
  co_return JSONReply(200, o);
}

Task<Reply> getProvider(Exchange& ex) {
  auto p = findProvider(ex);
  if (!p) co_return ErrorReply(404, kNotFound);
  co_return JSONReply(200, p->MarshalJSON());
}

// The reply waits for the update to finish, so a 204 means that it succeeded; a failure is a 503
// carrying the provider's error.
Task<Reply> updateProvider(Exchange& ex) {
  auto p = findProvider(ex);
  if (!p) co_return ErrorReply(404, kNotFound);
  if (auto st = co_await p->Update(); !st) co_return ErrorReply(503, st.error().Message());
  co_return NoContent();
}

// Waits for the whole check and then replies 204 whatever it found; the outcome has to be read
// from the provider or proxy routes.
Task<Reply> healthCheckProvider(Exchange& ex) {
  auto p = findProvider(ex);
  if (!p) co_return ErrorReply(404, kNotFound);
  co_await p->HealthCheck();
  co_return NoContent();
}

// A rule-set provider describes itself; another kind of rule provider is reduced to the four
// fields that the common interface offers.
json::value ruleProviderJSON(const constant::provider::RuleProviderPtr& p) {
  if (auto set = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) return set->MarshalJSON();
  json::object o;
  o["name"] = p->Name();
  o["type"] = p->Type().String();
  o["behavior"] = p->Behavior().String();
  o["vehicleType"] = p->VehicleType().String();
  return o;
}

Task<Reply> getRuleProviders(Exchange&) {
  json::object providers;
  for (const auto& [name, p] : tunnel::Rules()->ruleProviders) providers[name] = ruleProviderJSON(p);
  json::object o;
  o["providers"] = std::move(providers);
  co_return JSONReply(200, o);
}

Task<Reply> updateRuleProvider(Exchange& ex) {
  // Kept in a local so that the iterator stays valid while the update below is awaited.
  auto tables = tunnel::Rules();
  auto it = tables->ruleProviders.find(ex.Req().params["name"]);
  if (it == tables->ruleProviders.end()) co_return ErrorReply(404, kNotFound);
  if (auto st = co_await it->second->Update(); !st) co_return ErrorReply(503, st.error().Message());
  co_return NoContent();
}

}  // namespace

// Groups are entries of the proxy table, so a group answers under "/proxies" as well as "/group",
// and its selection is changed through PUT on "/proxies/{name}".
void proxyRoutes(const RouteTable& t) {
  t.add(verb::get, "/proxies", getProxies);
  t.add(verb::get, "/proxies/{name}", getProxy);
  t.add(verb::get, "/proxies/{name}/delay", getProxyDelay);
  t.add(verb::put, "/proxies/{name}", updateProxy);
  t.add(verb::get, "/group", getGroups);
  t.add(verb::get, "/group/{name}", getGroup);
  t.add(verb::get, "/group/{name}/delay", getGroupDelay);
}

// Proxy and rule providers come from separate tables, so the same name can exist under both paths.
void providerRoutes(const RouteTable& t) {
  t.add(verb::get, "/providers/proxies", getProviders);
  t.add(verb::get, "/providers/proxies/{name}", getProvider);
  t.add(verb::put, "/providers/proxies/{name}", updateProvider);
  t.add(verb::get, "/providers/proxies/{name}/healthcheck", healthCheckProvider);
  t.add(verb::get, "/providers/rules", getRuleProviders);
  t.add(verb::put, "/providers/rules/{name}", updateRuleProvider);
}

}  // namespace core::hub::route
