/*
 * Gives proxy groups their member list, their dials and their failure tracking. NewGroupBase
 * compiles the filters, and the GroupBase constructor takes over the result. getProxies builds the
 * list from the providers and caches it under their versions; delay tests and name lookups read it
 * from there. Failures of tracked dials go to onDialFailed, which counts them or starts a health
 * check at once, and a finished check clears the count. singleMemberGroup asks memberInUse for a
 * member and passes it to the shared dial functions.
 */
#include "core/adapter/outboundgroup/groupbase.hpp"

#include <mutex>
#include <set>
#include <unordered_set>

#include <boost/json/array.hpp>

#include "core/adapter/adapter.hpp"
#include "core/adapter/outbound/direct.hpp"
#include "core/adapter/outbound/callback.hpp"
#include "core/common/format/format.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/task/event.hpp"
#include "core/common/utils/strings.hpp"
#include "core/log/log.hpp"

namespace core::adapter::outboundgroup {

namespace {

using constant::AdapterType;
using constant::provider::VehicleType;

// Splits at every sep; the pieces are not trimmed and empty pieces stay.
std::vector<std::string> split(std::string_view s, char sep) {
  // "a||b" gives "a", "" and "b"; there is always at least one piece.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Appends, expression by expression and member by member, each matching member whose name is
// not yet taken.
void appendMatching(const std::vector<common::regexp::Regexp>& regs, const std::vector<ProxyPtr>& members,
                    std::unordered_set<std::string>& taken, std::vector<ProxyPtr>& out) {
  // The expressions form the outer loop, so the result follows their order and not the members':
  // with HK then US, the members US1, HK1 come out as HK1, US1.
  for (const auto& re : regs) {
    for (const auto& p : members) {
      std::string name = p->Name();
      if (re.MatchString(name) && !taken.contains(name)) {
        taken.insert(std::move(name));
        out.push_back(p);
      }
    }
  }
}

}  // namespace

// Does everything that can fail before a GroupBase exists, because a constructor could not return
// the error.
Result<GroupBaseParts> NewGroupBase(GroupBaseSettings settings) {
  GroupBaseParts parts;
  if (!settings.ExcludeFilter.empty()) {
    auto re = common::regexp::Compile(settings.ExcludeFilter);
    if (!re) return Fail(Errorf("invalid excludeFilter regex: %w", re.error()));
    parts.ExcludeFilterReg = std::move(*re);
  }
  // The pieces keep their spaces, so a blank next to a '|' becomes part of the type name compared
  // later.
  if (!settings.ExcludeType.empty()) parts.ExcludeTypeArray = split(settings.ExcludeType, '|');
  if (!settings.Filter.empty()) {
    // A backtick separates the expressions, and their order later decides the order of the
    // members. One invalid piece rejects the whole group.
    for (const auto& piece : split(settings.Filter, '`')) {
      auto re = common::regexp::Compile(piece);
      if (!re) return Fail(Errorf("invalid filter regex: %w", re.error()));
      parts.FilterRegs.push_back(std::move(*re));
    }
  }
  parts.Base = std::move(settings.Base);
  parts.Providers = std::move(settings.Providers);
  return parts;
}

GroupBase::GroupBase(GroupBaseParts parts)
    : outbound::Base(std::move(parts.Base)),
      filterRegs_(std::move(parts.FilterRegs)),
      excludeFilterReg_(std::move(parts.ExcludeFilterReg)),
      excludeTypeArray_(std::move(parts.ExcludeTypeArray)),
      providers_(std::move(parts.Providers)) {}

namespace {

// A static inside a function is created on first use, so it does not depend on the initialisation
// order of other source files.
std::atomic<ProxyPtr>& appliedCompatible() {
  static std::atomic<ProxyPtr> p;
  return p;
}

}  // namespace

// The release store pairs with the acquire load in compatibleProxy, so a reader that sees the
// pointer also sees the finished proxy.
void SetCompatible(ProxyPtr p) { appliedCompatible().store(std::move(p), std::memory_order_release); }

ProxyPtr compatibleProxy() {
  if (auto p = appliedCompatible().load(std::memory_order_acquire)) return p;
  // Before the first configuration is applied the tunnel has no table yet.
  static const ProxyPtr own = adapter::NewProxy(outbound::NewCompatible());
  return own;
}

// Names are unique only within the one list passed in; the same name from two providers can still
// appear twice in the joined list.
std::vector<ProxyPtr> GroupBase::filtered(const std::vector<ProxyPtr>& proxies) const {
  std::vector<ProxyPtr> out;
  std::unordered_set<std::string> taken;
  appendMatching(filterRegs_, proxies, taken, out);
  return out;
}

std::vector<ProxyPtr> GroupBase::buildMembers() const {
  std::vector<ProxyPtr> list;
  for (const auto& pd : providers_) {
    // A compatible provider's members (the group's own) are never filtered.
    auto ps =
        filterRegs_.empty() || pd->VehicleType() == VehicleType::Compatible ? pd->Proxies() : filtered(pd->Proxies());
    list.insert(list.end(), ps.begin(), ps.end());
  }

  if (list.empty()) return list;

  // Each provider's part is already in filter order, but the joined list is not. With the filters
  // HK and US, providers giving HK1, US1 and then HK2 are reordered to HK1, HK2, US1. This pass
  // also drops later members with a name already taken.
  if (providers_.size() > 1 && filterRegs_.size() > 1) {
    std::vector<ProxyPtr> ordered;
    ordered.reserve(list.size());
    std::unordered_set<std::string> taken;
    appendMatching(filterRegs_, list, taken, ordered);
    // Adds the members that no expression matched, which can only come from compatible providers,
    // behind the others in their old order.
    for (const auto& p : list) {
      std::string name = p->Name();
      if (!taken.contains(name)) {
        taken.insert(std::move(name));
        ordered.push_back(p);
      }
    }
    list = std::move(ordered);
  }

  // Unlike the filter, both exclusions also apply to the members of compatible providers. Type
  // names are compared without regard to ASCII case.
  if (excludeTypeArray_) {
    std::erase_if(list, [&](const ProxyPtr& p) {
      const std::string type = p->Type().String();
      for (const auto& t : *excludeTypeArray_) {
        if (common::utils::EqualFoldASCII(type, t)) return true;
      }
      return false;
    });
  }
  if (excludeFilterReg_) {
    std::erase_if(list, [&](const ProxyPtr& p) { return excludeFilterReg_->MatchString(p->Name()); });
  }
  return list;
}

std::vector<ProxyPtr> GroupBase::getProxies(bool touch) const {
  if (touch) touchProviders();
  // The versions first: a provider puts its new list in place before it raises its version,
  // so a list built after reading them is at least that new. A compatible provider's list
  // never changes.
  std::vector<uint32_t> versions(providers_.size());
  for (size_t j = 0; j < providers_.size(); ++j) versions[j] = providers_[j]->Version();
  std::shared_ptr<const memberList> cached = members_.load(std::memory_order_acquire);
  // The cache holds only while every provider still has the version the list was built under; one
  // change rebuilds the whole list.
  if (!cached || cached->versions != versions) {
    // Two callers may build at once; the list kept last is right for its versions, and a stale
    // one is only built again by the next caller.
    auto fresh = std::make_shared<const memberList>(memberList{std::move(versions), buildMembers()});
    members_.store(fresh, std::memory_order_release);
    cached = std::move(fresh);
  }
  if (cached->proxies.empty()) return {compatibleProxy()};
  return cached->proxies;
}

std::vector<ProxyPtr> GroupBase::GetProxies(bool touch) { return getProxies(touch); }

void GroupBase::Touch() { touchProviders(); }

void GroupBase::touchProviders() const {
  for (const auto& pd : providers_) pd->Touch();
}

namespace {

struct delayResults {
  std::mutex mu;
  std::map<std::string, uint16_t> delays;
};

Task<void> testMember(Context ctx, ProxyPtr member, std::string url, std::shared_ptr<delayResults> out,
                      common::task::WaitGroup wg) {
  // The destructor signals on every way out, including the early return, as a missed Done would
  // leave the waiter hanging. It is declared before the lock, so the result is stored and the lock
  // released before the signal.
  struct done {
    common::task::WaitGroup wg;
    ~done() { wg.Done(); }
  } guard{wg};
  auto delay = co_await member->URLTest(ctx, std::move(url));
  // A member that fails leaves no entry, so an empty map means that none answered.
  if (!delay) co_return;
  std::lock_guard l(out->mu);
  out->delays[member->Name()] = *delay;
}

Task<void> checkProvider(ProxyProviderPtr pd, common::task::WaitGroup wg) {
  struct done {
    common::task::WaitGroup wg;
    ~done() { wg.Done(); }
  } guard{wg};
  co_await pd->HealthCheck();
}

}  // namespace

Task<Result<std::map<std::string, uint16_t>>> GroupBase::URLTest(Context ctx, std::string url) {
  auto members = getProxies(false);
  // Shared with the tasks, because the wait below can end early with an error while some of them
  // still run and write here.
  auto out = std::make_shared<delayResults>();
  common::task::WaitGroup wg;
  // The full count is added before the first task starts; otherwise quick tasks could bring it to
  // zero while others are still to be spawned.
  wg.Add(static_cast<int>(members.size()));
  for (const auto& m : members) common::task::Spawn(testMember(ctx, m, url, out, wg), "group delay test");
  if (auto w = co_await wg.Wait(); !w) co_return Fail(w.error());
  std::lock_guard l(out->mu);
  if (out->delays.empty()) co_return Fail(Error("get delay: all proxies timeout"));
  co_return out->delays;
}

void GroupBase::onDialFailed(constant::AdapterType tp, const Error& err) {
  // Failures of these built-in types are ignored, so they neither count nor start a health check.
  if (tp == AdapterType::Direct || tp == AdapterType::Reject || tp == AdapterType::Compatible ||
      tp == AdapterType::Pass) {
    return;
  }
  // A refused connection is taken as proof enough and skips the counting.
  if (err == common::errors::ErrConnRefused) {
    startHealthCheck();
    return;
  }
  countFailure();
}

// Counts failures in a window of 5 seconds that starts at the first one. Failures at 0, 1, 2, 3
// and 4 s reach 5 and start a health check. After one at 0 s, another at 6 s only resets the count
// to 0, and the next failure opens a new window.
void GroupBase::countFailure() {
  if (failedTesting_.load()) return;
  const auto now = common::clock::Now();
  int count = 0;
  {
    // Keeps the count and the start time of the window in step when several dials fail at once.
    std::lock_guard l(failedMu_);
    count = failedTimes_.load() + 1;
    if (count == 1) {
      failedTime_ = now;
    } else if (now - failedTime_ > std::chrono::seconds(5)) {
      count = 0;
    }
    failedTimes_.store(count);
  }
  if (count == 0) return;
  if (count == 1) {
    log::Debugln("ProxyGroup: %s first failed", Name());
    return;
  }
  log::Debugln("ProxyGroup: %s failed count: %d", Name(), count);
  // Further failures may get here before the check has begun; healthCheck itself lets only one
  // run.
  if (count >= 5) {
    log::Warnln("because %s failed multiple times, active health check", Name());
    startHealthCheck();
  }
}

void GroupBase::startHealthCheck() {
  if (failedTesting_.load()) return;
  // The task holds a shared pointer, so the group stays alive until the check ends. The group must
  // therefore be owned by a shared_ptr.
  common::task::Spawn([](std::shared_ptr<GroupBase> g) -> Task<void> { co_await g->healthCheck(); }(shared_from_this()),
                      "group health check");
}

void GroupBase::onDialSuccess() {
  // During a health check the count is left alone, as the check resets it when it ends.
  if (!failedTesting_.load()) failedTimes_.store(0);
}

Task<void> GroupBase::healthCheck() {
  // The exchange tests and sets in one step, so of several tasks started together one goes on and
  // the others return.
  if (failedTesting_.exchange(true)) co_return;
  common::task::WaitGroup wg;
  wg.Add(static_cast<int>(providers_.size()));
  for (const auto& pd : providers_) common::task::Spawn(checkProvider(pd, wg), "provider health check");
  // Not bounded: the wait ends only when every provider's check has.
  (void)co_await wg.Wait();
  failedTesting_.store(false);
  failedTimes_.store(0);
}

Task<Result<ConnPtr>> GroupBase::dialMember(ProxyPtr member, Context ctx, MetadataPtr metadata,
                                            constant::DialOptions opts, bool track) {
  // GCC 12 destroys a by-value argument of a coroutine called inside co_await twice, so every
  // such argument is moved from a named local (a moved-from object survives that).
  constant::DialOptions all = DialOptions(std::move(opts));
  auto c = co_await member->DialContext(ctx, std::move(metadata), std::move(all));
  if (!c) {
    if (track) onDialFailed(member->Type(), c.error());
    co_return c;
  }
  (*c)->AppendToChains(*this);
  // With a handshake still pending, the dial has not yet proved that the member works. The wrapper
  // reports the outcome of the first write instead, as a failure or as a success that clears the
  // count.
  if (track && common::net::NeedHandshake(*c)) {
    // A weak pointer, so that a long-lived connection does not keep a replaced group alive; once
    // the group is gone the callback does nothing.
    std::weak_ptr<GroupBase> weak = weak_from_this();
    const auto tp = member->Type();
    co_return std::make_shared<outbound::FirstWriteCallBackConn>(std::move(*c),
                                                                 [weak, tp](const std::optional<Error>& err) {
                                                                   auto g = weak.lock();
                                                                   if (!g) return;
                                                                   if (err) {
                                                                     g->onDialFailed(tp, *err);
                                                                   } else {
                                                                     g->onDialSuccess();
                                                                   }
                                                                 });
  }
  co_return c;
}

Task<Result<PacketConnPtr>> GroupBase::listenMember(ProxyPtr member, Context ctx, MetadataPtr metadata,
                                                    constant::DialOptions opts) {
  constant::DialOptions all = DialOptions(std::move(opts));
  auto pc = co_await member->ListenPacketContext(ctx, std::move(metadata), std::move(all));
  // Packet connections record the group in their chain like streams do, but their failures are not
  // tracked.
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

boost::json::object GroupBase::marshalGroup(const std::vector<ProxyPtr>& members,
                                            const std::optional<std::string>& now) const {
  boost::json::array all;
  for (const auto& m : members) all.emplace_back(m->Name());
  boost::json::object o;
  o["all"] = std::move(all);
  // "now" is left out for a group that has no single current member.
  if (now) o["now"] = *now;
  o["type"] = Type().String();
  return o;
}

Task<Result<ConnPtr>> singleMemberGroup::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  // A real dial touches the providers; the status queries below pass false and leave them alone.
  auto member = memberInUse(true);
  co_return co_await dialMember(std::move(member), ctx, std::move(metadata), std::move(opts), trackFailures_);
}

Task<Result<PacketConnPtr>> singleMemberGroup::ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                                   constant::DialOptions opts) {
  auto member = memberInUse(true);
  co_return co_await listenMember(std::move(member), ctx, std::move(metadata), std::move(opts));
}

// When UDP is disabled the answer is given without looking up a member.
bool singleMemberGroup::SupportUDP() const { return !disableUDP_ && memberInUse(false)->SupportUDP(); }

boost::json::object singleMemberGroup::MarshalJSON() const { return marshalGroup(getProxies(false), Now()); }

ProxyPtr singleMemberGroup::Unwrap(const constant::Metadata&, bool touch) { return memberInUse(touch); }

std::string singleMemberGroup::Now() const { return memberInUse(false)->Name(); }

// Searches the list after filtering, so an excluded member is not found. Returns the first match,
// or null if there is none.
ProxyPtr singleMemberGroup::memberNamed(std::string_view name) const {
  for (const auto& p : getProxies(false)) {
    if (p->Name() == name) return p;
  }
  return nullptr;
}

Result<MetadataPtr> addrToMetadata(std::string_view addr) {
  auto hp = common::net::SplitHostPort(addr);
  if (!hp) return Fail(Errorf("addrToMetadata failed: %w", hp.error()));
  auto m = std::make_shared<constant::Metadata>();
  if (auto ip = common::net::ParseIP(hp->first)) {
    m->DstIP = common::net::Unmap(*ip);
  } else {
    m->Host = hp->first;
  }
  m->DstPort = hp->second;
  return m;
}

}  // namespace core::adapter::outboundgroup
