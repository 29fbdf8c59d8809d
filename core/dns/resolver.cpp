/*
 * Resolves names through groups of upstream servers, with a cache in front. ExchangeContext
 * answers from the cache when it can; otherwise exchangeWithoutCache joins or starts the one
 * flight for that question, and the flight chooses the servers and stores the answer. Policy
 * entries come first, then the main servers, with the fallback taking over by name or by the
 * address received. The Lookup and Resolve methods turn host names into such queries and messages
 * back into addresses. Flights and refreshes run as tasks of their own, so they can outlast the
 * caller and still fill the cache.
 */
#include "core/dns/resolver.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include "core/common/format/format.hpp"
#include "core/common/task/event.hpp"
#include "core/log/log.hpp"

namespace core::dns {

namespace net = common::net;
namespace task = common::task;
namespace cache = common::cache;
using IPs = std::vector<IP>;

// Orders policies by their number of clients alone, so two different policies of equal size
// compare as 0. Null sorts below any policy.
int Policy::Compare(const Policy* other) const {
  if (!other) return 1;
  if (data.size() == other->data.size()) return 0;
  return data.size() < other->data.size() ? -1 : 1;
}

namespace {

// Stale entries stay readable, because ExchangeContext serves them while a refresh runs. Readers
// must therefore check Expires themselves.
std::shared_ptr<MsgCache> newCache(const Tuning& t) {
  return std::make_shared<MsgCache>(cache::WithSize{t.CacheSize}, cache::WithStale{true});
}

// Folds s but not prefix, so prefix must be given in lower case.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// n must be at least 1, since n - 1 would wrap round for 0. The generator is per thread because it
// cannot be used from several threads at once.
size_t randomIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

// Checks for an empty list before drawing, as randomIndex needs at least one entry.
Result<IP> pickOne(Result<IPs> r, const std::string& host) {
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(Errorf("%w: %s", resolver::ErrIPNotFound, host));
  return (*r)[randomIndex(r->size())];
}

bool isContextError(const Error& e) {
  return e == common::errors::ErrDeadlineExceeded || e == common::errors::ErrCanceled;
}

}  // namespace

DNSResolverPtr NewResolver(ResolverConfig config, const Tuning& tuning) {
  // Resolves the host names of the other servers; its own servers must be literals.
  auto def = DNSResolverPtr(new Resolver());
  def->tuning = tuning;
  // Gets no resolver for server names, which is why these servers have to be literals. The groups
  // below pass def to look up theirs.
  def->main = Transform(config.Default, nullptr, tuning);
  def->lruCache = newCache(tuning);

  auto r = DNSResolverPtr(new Resolver());
  r->tuning = tuning;
  r->ipv6 = config.IPv6;
  r->main = Transform(config.Main, def, tuning);
  r->lruCache = newCache(tuning);
  r->hosts = config.Hosts;
  if (!config.Fallback.empty()) r->fallback = Transform(config.Fallback, def, tuning);
  if (!config.ProxyServer.empty()) r->proxyServer = Transform(config.ProxyServer, def, tuning);

  if (!config.NameServerPolicy.empty()) {
    // Made even when all the keys are geosite ones, because matchPolicy stops at once without a
    // trie.
    r->policy = std::make_shared<component::trie::DomainTrie<PolicyPtr>>();
    for (const auto& [key, servers] : config.NameServerPolicy) {
      if (startsWithFold(key, "geosite:")) {
        // Cuts the 8 characters of "geosite:". "GeoSite:!cn" leaves "!cn", which becomes the group
        // cn with inversed set.
        std::string group = key.substr(8);
        bool inversed = false;
        if (group.starts_with("!")) {
          inversed = true;
          group.erase(0, 1);
        }
        log::Debugln("adding geosite policy: %s inversed %t", group, inversed);
        auto matcher = NewGeoSite(group);
        // A list that cannot be loaded drops this entry and leaves the others working.
        if (!matcher) continue;
        r->geositePolicy.push_back({*matcher, NewPolicy(Transform(servers, def, tuning)), inversed});
      } else {
        (void)r->policy->Insert(key, NewPolicy(Transform(servers, def, tuning)));
      }
    }
    // Runs once, after all keys are in.
    r->policy->Optimize();
  }

  const auto& ff = config.FallbackFilter;
  // Without any address filter, shouldIPFallback is false for every address, so the fallback takes
  // over only when main gives no address or a domain filter matches.
  if (ff.GeoIP) r->fallbackIPFilters.push_back(std::make_shared<geoipFilter>(ff.GeoIPCode));
  for (const auto& p : ff.IPCIDR) r->fallbackIPFilters.push_back(std::make_shared<ipnetFilter>(p));
  if (!ff.Domain.empty()) r->fallbackDomainFilters.push_back(NewDomainFilter(ff.Domain));
  if (!ff.GeoSite.empty()) {
    auto f = std::make_shared<geoSiteFilter>();
    f->matchers = ff.GeoSite;
    r->fallbackDomainFilters.push_back(f);
  }
  return r;
}

// Builds a resolver whose main servers are the proxy-server group of old. It has no fallback, so
// what main answers is final. A group without servers still gives an object, and Install stores it
// only if HasProxyServer says so.
DNSResolverPtr NewProxyServerHostResolver(const DNSResolverPtr& old) {
  auto r = DNSResolverPtr(new Resolver());
  r->tuning = old->tuning;
  r->ipv6 = old->ipv6;
  r->hosts = old->hosts;
  r->policy = old->policy;
  r->lruCache = old->lruCache;  // shared: answers for either serve both
  r->main = old->proxyServer;
  return r;
}

Task<Result<Msg>> Resolver::ExchangeContext(Context ctx, Msg m) {
  const std::string key = QuestionKey(m);
  if (key.empty()) co_return Fail(std::string("should have one question at least"));
  bool stale = false;
  std::optional<Msg> answer;
  if (auto hit = lruCache->GetWithExpire(key)) {
    // The cached message is shared with other readers, so the TTL is rewritten in a copy.
    Msg copy = hit->Value->Clone();
    const auto now = common::clock::WallNow();
    if (hit->Expires < now) {
      // An expired answer is still given at once, with a TTL of 1 so that the client soon asks
      // again and can get the refreshed one.
      SetMsgTTL(copy, 1);
      stale = true;
    } else {
      // Rounds down, so the client never keeps an answer longer than the cache does: 12.9 seconds
      // left gives 12, and under a second gives 0.
      const auto left = std::chrono::floor<std::chrono::seconds>(hit->Expires - now).count();
      SetMsgTTL(copy, static_cast<uint32_t>(left));
    }
    answer = std::move(copy);
  }
  if (answer) {
    if (stale) refreshInBackground(std::make_shared<const Msg>(m.Clone()));
    co_return std::move(*answer);
  }
  auto r = co_await exchangeWithoutCache(ctx, m);
  // The caller ran out of time or gave up, which says nothing about the servers. The refresh joins
  // the flight if it is still running, or starts a new one, so that the next caller may find an
  // answer.
  if (!r && isContextError(r.error())) refreshInBackground(std::make_shared<const Msg>(m.Clone()));
  co_return r;
}

void Resolver::refreshInBackground(std::shared_ptr<const Msg> q) {
  auto self = shared_from_this();
  // The resolver and the query are passed as parameters, not captured: the coroutine's frame keeps
  // its parameters, while the lambda object is gone after this statement.
  task::Spawn(
      [](DNSResolverPtr self, std::shared_ptr<const Msg> q) -> Task<void> {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), self->tuning.Timeout);
        auto r = co_await self->exchangeWithoutCache(ctx, *q);
        (void)r;  // only the cache learns of it
        cancel();
      }(self, std::move(q)),
      "dns cache refresh");
}

// Returns the work of one flight, without starting it. The function holds the resolver, the query
// and the key, so it can run after the caller has gone.
Resolver::Group::Func Resolver::flight(std::shared_ptr<const Msg> q, std::string key) {
  auto self = shared_from_this();
  return [self, q, key]() -> Task<Result<Answer>> {
    // A caller that missed the cache just before the last flight for this question stored its
    // answer, and started this one just after that flight ended, takes the stored answer.
    if (auto hit = self->lruCache->GetWithExpire(key); hit && hit->Expires >= common::clock::WallNow()) {
      co_return hit->Value;
    }
    // The flight has a budget of its own: the caller that started it may leave early.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), self->tuning.Timeout);
    Result<Msg> r = Fail(ErrAllFailed);
    // Address questions have the full choice, fallback included. Other types go to a matching
    // policy or to main.
    if (IsIPRequest(*q)) {
      r = co_await self->ipExchange(ctx, q);
    } else if (const auto* clients = self->matchPolicy(*q)) {
      r = co_await self->batchExchange(ctx, *clients, q);
    } else {
      r = co_await self->batchExchange(ctx, self->main, q);
    }
    cancel();
    if (!r) co_return Fail(r.error());
    // Stored before the flight ends. The group forgets the key after this function returns, so a
    // flight started later finds the answer in the cache.
    self->putMsgToCache(key, *r);
    co_return std::make_shared<const Msg>(std::move(*r));
  };
}

// Asks the servers through the shared flight. It does not serve stale answers, which is what the
// background refresh needs.
Task<Result<Msg>> Resolver::exchangeWithoutCache(Context ctx, const Msg& m) {
  auto q = std::make_shared<const Msg>(m.Clone());
  const std::string key = QuestionKey(*q);
  auto fn = flight(q, key);
  // A failure that reached only one caller is tried once more in the background, for the cache.
  std::weak_ptr<Resolver> weak = weak_from_this();
  auto after = [weak, key, fn](const Result<Answer>& r, bool shared) {
    // With several callers a failure is not repeated here.
    if (r || shared) return;
    // The group has already dropped the key when this runs, so Start begins a new run instead of
    // joining the failed one. No callback is passed on, so there is one retry and not a chain of
    // them.
    if (auto self = weak.lock()) (void)self->group->Start(key, fn);
  };
  auto call = group->Start(key, fn, after);
  co_await call->Wait(ctx);
  // ctx ended first. The caller gets its own context's error, while the flight goes on and can
  // still fill the cache.
  if (!call->Done()) co_return Fail(ctx.Err().value_or(common::errors::ErrCanceled));
  const auto& outcome = call->Outcome();
  if (!outcome) co_return Fail(outcome.error());
  // Callers of one flight share the outcome, so each takes a copy it may change.
  co_return (*outcome)->Clone();
}

Task<Result<Msg>> Resolver::batchExchange(Context ctx, const std::vector<ClientPtr>& clients,
                                          std::shared_ptr<const Msg> q) {
  return BatchExchange(std::move(ctx), clients, std::move(q), tuning.Timeout);
}

// Tries a policy first, then the fallback alone if a domain filter claims the name, then main.
// Main's answer stands if it has an address that no filter rejects. With the country filter set to
// CN, a main answer outside CN leads to the fallback, while one inside is returned.
Task<Result<Msg>> Resolver::ipExchange(Context ctx, std::shared_ptr<const Msg> q) {
  if (const auto* clients = matchPolicy(*q)) co_return co_await batchExchange(ctx, *clients, q);
  if (shouldOnlyQueryFallback(*q)) co_return co_await batchExchange(ctx, *fallback, q);
  auto res = co_await batchExchange(ctx, main, q);
  // Without a fallback, main's result is final, even when it is an error.
  if (!fallback || fallback->empty()) co_return res;
  if (res) {
    const auto ips = MsgToIP(*res);
    // The first address decides for the whole answer.
    if (!ips.empty() && !shouldIPFallback(ips.front())) co_return res;
  }
  // Starts after main has ended, so both have to fit into the time limit of the same ctx.
  co_return co_await batchExchange(ctx, *fallback, q);
}

// A trie entry wins over geosite entries, which are tried in the order they were added until one
// fits. Null means that no policy applies. The pointer leads into the policy's own list, so the
// policy must stay alive while it is used.
const std::vector<ClientPtr>* Resolver::matchPolicy(const Msg& m) const {
  if (!policy) return nullptr;
  const std::string domain = MsgToDomain(m);
  if (domain.empty()) return nullptr;
  if (const auto* node = policy->Search(domain)) return &node->Data()->GetData();
  for (const auto& rec : geositePolicy) {
    // True when exactly one of the two holds. For "!cn", a name in the list gives true != true and
    // is passed over, while a name outside gives false != true and is taken.
    if (rec.matcher->Match(domain) != rec.inversedMatching) return &rec.policy->GetData();
  }
  return nullptr;
}

bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
  if (!fallback || fallbackDomainFilters.empty()) return false;
  const std::string domain = MsgToDomain(m);
  // A message that yields no domain cannot be judged by name, so main is asked.
  if (domain.empty()) return false;
  return std::any_of(fallbackDomainFilters.begin(), fallbackDomainFilters.end(),
                     [&](const DomainFilterPtr& f) { return f->Match(domain); });
}

bool Resolver::shouldIPFallback(const IP& ip) const {
  return std::any_of(fallbackIPFilters.begin(), fallbackIPFilters.end(),
                     [&](const IPFilterPtr& f) { return f->Match(ip); });
}

void Resolver::putMsgToCache(const std::string& key, const Msg& m) {
  if (QuestionType(m) == TypeTXT) {
    const std::string name = MsgToDomain(m);
    // Certificate checks change these TXT records within a short time, and a cached value could
    // make the check fail. The case of the name does not matter.
    if (startsWithFold(name, "_acme-challenge")) {
      log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", name);
      return;
    }
  }
  // The answer lives as long as its shortest-lived record.
  const auto ttl = MinTTL(m);
  // No record means no lifetime to go by, so the answer is not stored and the next query asks
  // again. With records of 300 and 60 seconds, the entry expires after 60.
  if (!ttl) {
    log::Debugln("[DNS] response msg empty: %s", QuestionText(m));
    return;
  }
  lruCache->SetWithExpire(key, std::make_shared<const Msg>(m.Clone()),
                          common::clock::WallNow() + std::chrono::seconds(*ttl));
}

Task<Result<IPs>> Resolver::lookupIP(Context ctx, std::string host, uint16_t qtype) {
  if (auto lit = net::ParseIP(host)) {
    const bool fits = qtype == dnsclient::TypeA ? lit->is_v4() : lit->is_v6();
    if (!fits) co_return Fail(resolver::ErrIPVersion);
    co_return IPs{*lit};
  }
  auto query = dnsclient::NewQuery(host, qtype);
  if (!query) co_return Fail(query.error());
  auto reply = co_await ExchangeContext(ctx, std::move(*query));
  if (!reply) co_return Fail(reply.error());
  auto ips = MsgToIP(*reply);
  // A reply without addresses counts as a failure, so a successful result holds at least one.
  if (ips.empty()) co_return Fail(resolver::ErrIPNotFound);
  co_return ips;
}

namespace {

// The AAAA half of a dual lookup, delivered once.
struct aaaaHalf {
  task::Event done;
  // Stays empty when the lookup fails, so a reader tells failure from success by it once done is
  // set.
  std::optional<IPs> list;  // written before done is set
};

// Runs lookup (the AAAA query) on a task of its own, beside the caller's A query.
template <class Lookup>
std::shared_ptr<aaaaHalf> spawnAAAA(Lookup lookup) {
  // Shared by the task and the caller, so either can finish first and leave the other with a valid
  // object.
  auto half = std::make_shared<aaaaHalf>();
  task::Spawn(
      [](Lookup lookup, std::shared_ptr<aaaaHalf> half) -> Task<void> {
        auto r = co_await lookup();
        if (r) half->list = std::move(*r);
        // Set after a failure too, or a caller waiting without a limit would never wake up.
        half->done.Set();
      }(std::move(lookup), half),
      "dns aaaa lookup");
  return half;
}

Task<Result<bool>> waitEvent(task::Event e) {
  auto st = co_await e.Wait();
  if (!st) co_return Fail(st.error());
  co_return true;
}

}  // namespace

// Asks for both families at once. The AAAA half may take as long as the A half does, plus AAAAWait
// after that. When both arrive, the IPv4 addresses come first in the list.
Task<Result<IPs>> Resolver::LookupIP(Context ctx, std::string host) {
  auto half =
      spawnAAAA([self = shared_from_this(), ctx, host] { return self->lookupIP(ctx, host, dnsclient::TypeAAAA); });
  auto a = co_await lookupIP(ctx, host, dnsclient::TypeA);
  // A half that is already done skips the timer.
  if (!half->done.IsSet()) {
    auto [wctx, cancel] = Context::WithTimeout(ctx, tuning.AAAAWait);
    auto wait = waitEvent(half->done);
    auto waited = co_await task::WithContext(wctx, std::move(wait));
    (void)waited;
    cancel();
  }
  if (!half->done.IsSet()) co_return a;  // the A result as it is; the AAAA half is dropped
  if (!half->list) {
    // Both halves failed, so the A error gives way to a plain "not found". When AAAA is merely
    // late, the line above returns the A error unchanged.
    if (!a) co_return Fail(resolver::ErrIPNotFound);
    co_return a;
  }
  // A failed A half adds nothing, and the IPv6 addresses alone are then a success.
  IPs out = a ? std::move(*a) : IPs{};
  out.insert(out.end(), half->list->begin(), half->list->end());
  co_return out;
}

Task<Result<IPs>> Resolver::LookupIPPrimaryIPv4(Context ctx, std::string host) {
  auto half =
      spawnAAAA([self = shared_from_this(), ctx, host] { return self->lookupIP(ctx, host, dnsclient::TypeAAAA); });
  auto a = co_await lookupIP(ctx, host, dnsclient::TypeA);
  // Returns without waiting for AAAA, whose task runs on and can still fill the cache.
  if (a) co_return a;
  (void)co_await half->done.Wait();  // no limit of its own: the AAAA half always ends
  if (!half->list) co_return Fail(resolver::ErrIPNotFound);
  co_return std::move(*half->list);
}

Task<Result<IPs>> Resolver::LookupIPv4(Context ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), dnsclient::TypeA);
}
Task<Result<IPs>> Resolver::LookupIPv6(Context ctx, std::string host) {
  return lookupIP(std::move(ctx), std::move(host), dnsclient::TypeAAAA);
}
// Picks from the IPv4 addresses when there are any, and from the IPv6 ones only if the A lookup
// failed. The random choice spreads connections over a host's addresses.
Task<Result<IP>> Resolver::ResolveIP(Context ctx, std::string host) {
  co_return pickOne(co_await LookupIPPrimaryIPv4(ctx, host), host);
}
Task<Result<IP>> Resolver::ResolveIPv4(Context ctx, std::string host) {
  co_return pickOne(co_await lookupIP(ctx, host, dnsclient::TypeA), host);
}
Task<Result<IP>> Resolver::ResolveIPv6(Context ctx, std::string host) {
  co_return pickOne(co_await lookupIP(ctx, host, dnsclient::TypeAAAA), host);
}

}  // namespace core::dns
