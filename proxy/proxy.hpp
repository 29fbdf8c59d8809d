// The proxy groups and members as the tray shows them, and the delay test of every proxy of
// the running profile.
//
//   auto groups = proxy::DecodeGroup(mapping);             // a "proxy-groups" entry
//   proxy::RefreshAllDelay([](const std::string& name, int16_t ms) { ... }, nullptr);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/common/errors/errors.hpp"
#include "core/common/value/value.hpp"

namespace tray::proxy {

using core::common::errors::Result;

// One proxy group of the running profile: its name, its members' names and its type.
struct GroupsList {
  std::string Name;
  std::vector<std::string> Proxies;
  std::string Type;
};

// One entry of the JSON form of the core's proxy table. Groups that choose a member carry
// "now" and "all"; plain proxies and the other groups have no "now".
struct SelectorInfo {
  std::vector<std::string> All;
  std::vector<boost::json::value> History;
  std::string Name;
  std::string Now;
  std::string Type;
};

// The record a group item and each of its member items carry: the name, the group (members
// only) and the last known delay in milliseconds (-1: not in the core's table or the last test
// failed; 0: none known).
struct Proxy {
  Proxy(std::string name, std::shared_ptr<const Proxy> parent, int16_t delay)
      : Name(std::move(name)), Parent(std::move(parent)), Delay(delay) {}
  std::string Name;
  std::shared_ptr<const Proxy> Parent;
  std::atomic<int16_t> Delay;
};
using ProxyPtr = std::shared_ptr<Proxy>;

// A raw group mapping as a GroupsList: encoded as JSON and decoded again, so other keys drop.
Result<GroupsList> DecodeGroup(const core::common::value::Mapping& mapping);
// The JSON form of the core's proxy table, name -> entry.
std::map<std::string, SelectorInfo> LoadSelectorInfos();

// The connectivity URL the delay tests ask through each proxy (a plain-HTTP answer of 204).
std::string DelayTestURL();
void SetDelayTestURL(std::string url);

using ResultFunc = std::function<void(const std::string& name, int16_t delay)>;
using DoneFunc = std::function<void(const std::map<std::string, int16_t>&)>;

// Tests every proxy of the core's proxy table, 20 at a time, each within 10 seconds; the
// built-in "DIRECT", "GLOBAL" and "REJECT" are passed over. onResult gets each name with its
// delay (-1 for a timeout or a failure) as it arrives; onDone runs once the last test has
// started, with an empty map. Returns at once: the tests run in tasks of their own.
void RefreshAllDelay(ResultFunc onResult, DoneFunc onDone);

}  // namespace tray::proxy
