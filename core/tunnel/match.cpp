/*
 * Picks the proxy for a connection. preHandleMetadata puts host and address into the form rules
 * expect; resolveMetadata takes a named proxy, the fixed one of the direct or global mode, or the
 * outcome of match. There, ruleWalker walks the rules without suspending: when it needs an address
 * or process it returns a request, match awaits the lookup, reports back to the walker and calls
 * Next again. The walker keeps its position between calls, so the walk resumes where it stopped.
 */
#include <charconv>

#include "core/common/format/format.hpp"
#include "core/common/utils/strings.hpp"
#include "core/component/process/process.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/road.hpp"

namespace core::tunnel {

namespace resolver = component::resolver;
namespace net = core::common::net;

namespace {

std::optional<net::IP> hostsLookup(const std::string& host) {
  if (host.empty()) return std::nullopt;
  auto hosts = resolver::DefaultHosts.load();
  if (!hosts) return std::nullopt;
  const auto* n = hosts->Search(host);
  if (!n) return std::nullopt;
  return n->Data();
}

// Gives 0 unless the whole text is a decimal number up to 65535, so "", "80x" and "65536" give 0.
uint16_t portNumber(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

// Follows each group's current member down to the leaf: is any of them the Pass adapter?
bool leadsToPass(const constant::ProxyPtr& target, const Metadata& m) {
  // The limit of 64 ends the walk even if groups point back at one another.
  int depth = 0;
  for (constant::ProxyPtr p = target; p && depth < 64; p = p->Unwrap(m, false), depth++) {
    if (p->Type() == constant::AdapterType::Pass) return true;
  }
  return false;
}

}  // namespace

Status preHandleMetadata(Metadata& m) {
  // Rules compare host names byte for byte; reading them lower-cased here makes a host
  // written in capitals meet its rule.
  if (!m.Host.empty()) m.Host = core::common::utils::ToLowerASCII(m.Host);
  if (!m.Host.empty()) {
    if (auto ip = net::ParseIP(m.Host)) {
      m.DstIP = net::Unmap(*ip);
      m.Host.clear();
    }
  }
  if (resolver::MappingEnabled() && m.Host.empty() && m.DstIP) {
    auto [host, found] = resolver::FindHostByIP(*m.DstIP);
    if (found) {
      m.Host = core::common::utils::ToLowerASCII(host);
      m.DNSMode = constant::DNSMode::Mapping;
      // With fake IPs on, the address is dropped and the name alone identifies the destination;
      // otherwise a hosts entry may replace it.
      if (resolver::FakeIPEnabled()) {
        m.DstIP.reset();
        m.DNSMode = constant::DNSMode::FakeIP;
      } else if (auto h = hostsLookup(m.Host)) {
        m.DstIP = *h;
      }
    } else if (resolver::IsFakeIP(*m.DstIP)) {
      return Fail(Errorf("fake DNS record %s missing", m.DstIP->to_string()));
    }
  }
  return {};
}

namespace {
const char* processNetwork(const Metadata& m) {
  return m.NetWork == constant::NetWork::TCP ? "tcp" : m.NetWork == constant::NetWork::UDP ? "udp" : "all";
}
}  // namespace

void ruleWalker::ProcessLookedUp(Metadata& m, const Result<component::process::ProcessOwner>& owner) {
  processLooked_ = true;
  if (!owner) {
    log::Debugln("[Process] find process %s: %v", m.String(), owner.error());
    return;
  }
  m.ProcessPath = owner->Path;
  const size_t slash = owner->Path.find_last_of('/');
  m.Process = slash == std::string::npos ? owner->Path : owner->Path.substr(slash + 1);
  m.Uid = owner->Uid;
}

// NeedResolve and NeedProcess leave at_ on the rule in question, so the next call tries it again
// with the new data. at_ moves past a rule once it fails to match or its proxy is turned down.
ruleWalker::Step ruleWalker::Next(Metadata& m) {
  const size_t n = rules_.size();
  while (at_ < n) {
    if (needProcess() && findProcess_ == processAlways) return {.state = State::NeedProcess};
    size_t i = at_;
    const constant::Rule* rule = nullptr;
    if (index_) {
      auto hit = index_->Next(m, at_, canResolve(m));
      if (hit.index >= n) break;
      // at_ jumps to the hit before anything returns, so the rules the index passed over are not
      // searched again.
      i = at_ = hit.index;
      if (hit.needResolve) return {.state = State::NeedResolve};
      rule = rules_[i].get();
      // standAlone marks a hit that still has to be matched here, with the same checks as in a
      // walk without an index; other hits count as matches already.
      if (hit.standAlone) {
        if (canResolve(m) && rule->ShouldResolveIP()) return {.state = State::NeedResolve};
        if (needProcess() && rule->ShouldFindProcess()) return {.state = State::NeedProcess};
        if (!rule->Match(m).first) {
          at_ = i + 1;
          continue;
        }
      }
    } else {
      rule = rules_[i].get();
      if (canResolve(m) && rule->ShouldResolveIP()) return {.state = State::NeedResolve};
      if (needProcess() && rule->ShouldFindProcess()) return {.state = State::NeedProcess};
      if (!rule->Match(m).first) {
        at_ = i + 1;
        continue;
      }
    }
    // Advanced first, so the continue statements below move on to the next rule: an unknown
    // target, a Pass leaf or a proxy without UDP does not end the walk.
    at_ = i + 1;
    const std::string_view target = rule->Match(m).second;
    auto it = proxies_.find(target);
    if (it == proxies_.end()) continue;
    if (leadsToPass(it->second, m)) {
      log::Debugln("%s match Pass rule", it->second->Name());
      continue;
    }
    if (m.NetWork == constant::NetWork::UDP && !it->second->SupportUDP()) {
      log::Debugln("%s UDP is not supported", it->second->Name());
      continue;
    }
    // proxy points into the table, so the caller must keep the table alive while using it.
    return {.state = State::Chosen, .rule = i, .proxy = &it->second};
  }
  return {.state = State::NoMatch};
}

namespace {

Task<Choice> match(MetadataPtr m) {
  // The tables this connection matches against, kept for the whole walk.
  RuleTablesPtr tables = Rules();
  ProxyTablePtr proxies = Proxies();
  bool resolved = false;
  if (auto h = hostsLookup(m->Host)) {
    m->DstIP = *h;
    resolved = true;
  }
  const std::vector<constant::RulePtr>* list = &tables->rules;
  const rules::RuleIndex* index = tables->index.get();
  // An empty or unknown SpecialRules name falls back to the default list. The index belongs to
  // that list, so its positions would be wrong for a sub-rule list and it is dropped.
  if (auto it = tables->subRules->find(m->SpecialRules); !m->SpecialRules.empty() && it != tables->subRules->end()) {
    log::Debugln("[Rule] use %s rules", m->SpecialRules);
    list = &it->second;
    index = nullptr;
  } else {
    log::Debugln("[Rule] use default rules");
  }
  ruleWalker walker(*list, index, *proxies, findProcessMode());
  walker.SetResolved(resolved);
  for (;;) {
    auto step = walker.Next(*m);
    if (step.state == ruleWalker::State::NeedResolve) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DefaultDNSTimeout);
      auto ip = co_await resolver::ResolveIPWithResolver(ctx, m->Host, resolver::DefaultResolver.load());
      cancel();
      if (!ip) {
        log::Debugln("[DNS] resolve %s error: %s", m->Host, ip.error());
      } else {
        log::Debugln("[DNS] %s --> %s", m->Host, ip->to_string());
        m->DstIP = *ip;
      }
      // Also called after a failed lookup, so the walk goes on without an address instead of
      // requesting it again.
      walker.Resolved();
      continue;
    }
    if (step.state == ruleWalker::State::NeedProcess) {
      auto owner = co_await component::process::LookupProcess(processNetwork(*m), m->SrcIP, portNumber(m->SrcPort));
      walker.ProcessLookedUp(*m, owner);
      continue;
    }
    if (step.state == ruleWalker::State::Chosen) co_return Choice{*step.proxy, (*list)[step.rule]};
    break;
  }
  // No rule chose a proxy: the result is DIRECT with a null rule, or a null proxy that
  // resolveMetadata turns into an error.
  auto direct = proxies->find("DIRECT");
  co_return Choice{direct == proxies->end() ? nullptr : direct->second, nullptr};
}

}  // namespace

Task<Result<Choice>> resolveMetadata(MetadataPtr m) {
  if (!m->SpecialProxy.empty()) {
    auto proxies = Proxies();
    auto it = proxies->find(m->SpecialProxy);
    if (it == proxies->end()) co_return Fail(Errorf("proxy %s not found", m->SpecialProxy));
    co_return Choice{it->second, nullptr};
  }
  const TunnelMode mode = Mode();
  if (mode == TunnelMode::Direct || mode == TunnelMode::Global) {
    auto proxies = Proxies();
    auto it = proxies->find(mode == TunnelMode::Direct ? "DIRECT" : "GLOBAL");
    if (it == proxies->end())
      co_return Fail(Errorf("proxy %s not found", mode == TunnelMode::Direct ? "DIRECT" : "GLOBAL"));
    co_return Choice{it->second, nullptr};
  }
  auto c = co_await match(std::move(m));
  if (!c.proxy) co_return Fail(Error("proxy DIRECT not found"));
  co_return c;
}

}  // namespace core::tunnel
