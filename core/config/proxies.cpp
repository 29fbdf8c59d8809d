/*
 * Builds the adapter and provider tables from a parsed document and keeps the raw mappings for the
 * tray. parseProxies registers the built-in adapters, then the document's proxies, providers and
 * groups, and last the GLOBAL selector over them. Groups are built in the order proxyGroupsDagSort
 * gives, so that the groups one lists are already in the table. The tray lists stay as they were
 * until publishTrayLists is called; they and the hook are atomic shared pointers, so readers get
 * whole snapshots without a lock.
 */
#include "core/config/proxies.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/adapter/outbound/reject.hpp"
#include "core/adapter/outboundgroup/option.hpp"
#include "core/adapter/outboundgroup/selector.hpp"
#include "core/adapter/parser.hpp"
#include "core/adapter/provider/compatible.hpp"
#include "core/adapter/provider/healthcheck.hpp"
#include "core/adapter/provider/provider.hpp"
#include "core/common/format/format.hpp"
#include "core/common/structure/structure.hpp"

namespace core::config {

namespace {

using common::format::Errorf;
using Lists = std::pair<std::vector<value::Mapping>, std::vector<value::Mapping>>;

// Groups come first in the pair, proxies second. It starts as an empty pair rather than null, so
// the getters can dereference it before anything is published.
std::atomic<std::shared_ptr<const Lists>> trayLists{std::make_shared<const Lists>()};
std::atomic<std::shared_ptr<const ProxyGroupsHookFn>> groupsHook;

// One name in the group graph. Names that are only listed as members get a node too, with data
// null and option empty. data points into the caller's vector; outdegree and from are filled only
// when a loop has to be reported.
struct graphNode {
  int indegree = 0;
  const value::Mapping* data = nullptr;
  int outdegree = 0;
  std::optional<adapter::outboundgroup::GroupCommonOption> option;
  std::vector<std::string> from;
};

}  // namespace

void SetProxyGroupsHook(ProxyGroupsHookFn hook) {
  // An empty function is stored as null, so publishing has a single test for "no hook".
  groupsHook.store(hook ? std::make_shared<const ProxyGroupsHookFn>(std::move(hook)) : nullptr);
}

void publishTrayLists(std::vector<value::Mapping> groups, std::vector<value::Mapping> proxies) {
  auto published = std::make_shared<const Lists>(std::move(groups), std::move(proxies));
  trayLists.store(published);
  if (auto hook = groupsHook.load()) {
    // The tray builds its menu on its own time; the parse does not wait for it.
    std::thread([hook, published] { (*hook)(published->first, published->second); }).detach();
  }
}

std::vector<value::Mapping> GroupsList() { return trayLists.load()->first; }
std::vector<value::Mapping> ProxiesList() { return trayLists.load()->second; }

// A topological sort that starts from the groups no other group lists and fills the result from
// the back. If A lists B and B lists DIRECT, only A starts with indegree 0: A takes slot 1, then B
// is freed and takes slot 0, giving B, A.
Result<std::vector<value::Mapping>> proxyGroupsDagSort(const std::vector<value::Mapping>& groups) {
  std::map<std::string, graphNode, std::less<>> graph;
  std::vector<std::string> order;  // node names in the order first seen, for a stable queue
  const auto node = [&](const std::string& name) -> graphNode& {
    auto [it, added] = graph.try_emplace(name);
    if (added) order.push_back(name);
    return it->second;
  };
  const auto decoder = common::structure::NewDecoder(common::structure::GroupOption());
  for (const auto& mapping : groups) {
    adapter::outboundgroup::GroupCommonOption option;
    if (auto st = decoder.Decode(mapping, &option); !st) {
      return Fail(Errorf("ProxyGroup %s: %s", option.Name, st.error().Message()));
    }
    graphNode& n = node(option.Name);
    // A node may already exist because an earlier group listed this name; only data tells a second
    // definition from that.
    if (n.data != nullptr) return Fail(Errorf("ProxyGroup %s: duplicate group name", option.Name));
    n.data = &mapping;
    n.option = option;
    // A member listed twice counts twice, and is counted down twice below.
    for (const auto& member : option.Proxies) node(member).indegree++;
  }

  std::vector<value::Mapping> sorted(groups.size());
  // Each group's members, in the same order as sorted (members before the groups that hold them).
  std::vector<std::pair<std::string, std::vector<std::string>>> bottomUp(groups.size());
  std::deque<std::string> queue;
  for (const auto& name : order) {
    if (graph.at(name).indegree == 0) queue.push_back(name);
  }
  size_t i = 0;
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    // Proxies and other names without a mapping take no slot; they only leave the graph.
    if (it->second.data != nullptr) {
      sorted[groups.size() - 1 - i] = *it->second.data;
      bottomUp[groups.size() - 1 - i] = {name, it->second.option->Proxies};
      i++;
      for (const auto& member : it->second.option->Proxies) {
        // The member is still in the graph: a node is erased only after every listing of it has
        // been counted down.
        if (--graph.at(member).indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  // Empty means that every group got its slot. A loop never reaches indegree 0, so its groups stay
  // behind with everything they lead to.
  if (graph.empty()) {
    // Groups in groups are resolved, listed and released level by level: the nesting is bounded
    // so that no walk down the chain runs deep (a downloaded profile could nest thousands).
    std::map<std::string_view, int, std::less<>> levels;
    for (const auto& [name, members] : bottomUp) {
      int level = 1;
      for (const auto& m : members) {
        // Members come earlier in bottomUp, so their levels are known; plain proxies have none and
        // add nothing. A group of proxies is level 1 and a group listing it level 2, so a chain of
        // 64 passes and the 65th is refused.
        if (auto it = levels.find(m); it != levels.end()) level = std::max(level, it->second + 1);
      }
      if (level > kMaxGroupNesting) {
        return Fail(Errorf("ProxyGroup %s: groups nested deeper than %d levels", name, kMaxGroupNesting));
      }
      levels[name] = level;
    }
    return sorted;
  }

  // A loop: peel off the groups that only lead into it, so the report names the loop itself.
  for (auto& [name, n] : graph) {
    if (n.data == nullptr) continue;
    for (const auto& member : n.option->Proxies) {
      n.outdegree++;
      // The lookup can't miss: a group still here never counted its members down, so they are here
      // as well.
      graph.at(member).from.push_back(name);
    }
  }
  for (auto& [name, n] : graph) {
    // Names without a mapping have outdegree 0 and go first, then the groups left with no
    // remaining members. With A and B listing each other and B also listing C, which holds DIRECT,
    // first DIRECT and then C go, leaving A and B.
    if (n.outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    for (const auto& f : it->second.from) {
      if (--graph.at(f).outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> loop;
  // The map is ordered, so the names are reported in sorted order, not in the order of the loop.
  for (const auto& [name, _] : graph) loop.push_back(name);
  return Fail(Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %v", loop));
}

Result<ProxiesSection> parseProxies(const RawConfig& raw) {
  ProxiesSection out;
  auto& proxies = out.Proxies;
  auto& providers = out.Providers;
  Lists lists;
  // The built-ins go in first, so a document proxy with one of these four names fails as a
  // duplicate.
  proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
  proxies["COMPATIBLE"] = adapter::NewProxy(adapter::outbound::NewCompatible());
  proxies["PASS"] = adapter::NewProxy(adapter::outbound::NewPass());
  // Fixes the order of GLOBAL's members: these two, then the proxies, then the groups, both in
  // document order. COMPATIBLE and PASS are not offered.
  std::vector<std::string> names{"DIRECT", "REJECT"};

  // The document's own fingerprint already holds for its proxies; it becomes the process-wide
  // one only when the whole document has parsed.
  const std::string fingerprint =
      raw.GlobalClientFingerprint.empty() ? adapter::GlobalClientFingerprint.Load() : raw.GlobalClientFingerprint;
  for (size_t i = 0; i < raw.Proxy.size(); i++) {
    auto proxy = adapter::parseProxy(raw.Proxy[i], fingerprint);
    if (!proxy) return Fail(Errorf("proxy %d: %w", i, proxy.error()));
    const std::string name = (*proxy)->Name();
    if (proxies.contains(name)) return Fail(Errorf("proxy %s is the duplicate name", name));
    proxies[name] = *proxy;
    names.push_back(name);
    lists.second.push_back(raw.Proxy[i]);
  }
  for (size_t i = 0; i < raw.ProxyGroup.size(); i++) {
    const value::Value* name = raw.ProxyGroup[i].Find("name");
    // Names are collected here, before sorting, so that GLOBAL keeps the document's order although
    // the groups are built in another.
    if (name == nullptr || !name->IsString()) return Fail(Errorf("proxy group %d: missing name", i));
    names.push_back(name->AsString());
    lists.first.push_back(raw.ProxyGroup[i]);
  }
  auto sorted = proxyGroupsDagSort(raw.ProxyGroup);
  if (!sorted) return Fail(sorted.error());

  for (const auto& [name, mapping] : raw.ProxyProvider) {
    // The name is reserved for the provider over all members that is stored below.
    if (name == "default") return Fail(Errorf("can not defined a provider called `%s`", name));
    auto pd = adapter::provider::ParseProxyProvider(name, mapping);
    if (!pd) return Fail(Errorf("parse proxy provider %s error: %w", name, pd.error()));
    providers[name] = *pd;
  }
  for (size_t k = 0; k < sorted->size(); k++) {
    auto group = adapter::outboundgroup::ParseProxyGroup((*sorted)[k], proxies, providers);
    // k counts in sorted order, so it can differ from the group's position in the document.
    if (!group) return Fail(Errorf("proxy group[%d]: %w", k, group.error()));
    const std::string name = (*group)->Name();
    // Two groups of one name already failed in the sort; this catches a group named like a proxy
    // or a built-in.
    if (proxies.contains(name)) return Fail(Errorf("proxy group %s: the duplicate name", name));
    proxies[name] = adapter::NewProxy(*group);
  }

  std::vector<constant::ProxyPtr> members;
  for (const auto& name : names) {
    auto it = proxies.find(name);
    // The type is tested as well as the name, so an adapter of type Pass stays out whatever it is
    // called.
    if (it != proxies.end() && it->second->Type() != constant::AdapterType::Pass) members.push_back(it->second);
  }
  auto hc = adapter::provider::NewHealthCheck(members, "", 0, true);
  auto global = adapter::provider::NewCompatibleProvider("default", members, hc);
  if (!global) return Fail(global.error());
  providers["default"] = *global;
  adapter::outboundgroup::GroupCommonOption option;
  option.Name = "GLOBAL";
  option.Type = "select";
  auto selector = adapter::outboundgroup::NewSelector(option, {*global});
  if (!selector) return Fail(selector.error());
  // GLOBAL is added after its members were collected, so it does not list itself.
  proxies["GLOBAL"] = adapter::NewProxy(*selector);

  out.GroupsList = std::move(lists.first);
  out.ProxiesList = std::move(lists.second);
  return out;
}

}  // namespace core::config
