/*
 * Picks one member of a group for each connection and dials or listens through it. NewLoadBalance
 * turns the strategy name into a closure that owns the strategy's state; DialContext and
 * ListenPacketContext call Unwrap, which runs the closure over the current members. The two
 * hashing strategies reduce the connection record to a text key and let jumpHash map its hash to
 * an index. When their tries find no live member, the strategies return the first one.
 */
#include "core/adapter/outboundgroup/loadbalance.hpp"

#include <chrono>
#include <mutex>

#include <libpsl.h>

#include "core/adapter/outboundgroup/selector.hpp"
#include "core/common/cache/cache.hpp"
#include "core/common/format/format.hpp"
#include "core/common/murmur3/murmur.hpp"
#include "core/common/utils/strings.hpp"

namespace core::adapter::outboundgroup {

const Error errStrategy = Error::Sentinel("unsupported strategy");

namespace {

// Consistent hashing makes 5 hashed tries; the sticky loop starts at 1 and so makes 4.
constexpr int kMaxRetry = 5;

// The registrable domain (public suffix plus one label) of a lower-case host, or "".
std::string registrableDomain(const std::string& host) {
  // A static is initialised once, so the list is loaded on the first lookup and kept for the life
  // of the process.
  static const psl_ctx_t* psl = psl_latest(nullptr);
  if (!psl) psl = psl_builtin();
  if (!psl) return {};
  const char* d = psl_registrable_domain(psl, host.c_str());
  return d ? std::string(d) : std::string();
}

uint64_t hashKey(const std::string& key) { return common::murmur3::Sum32(key); }

uint64_t nowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(common::clock::WallNow().time_since_epoch()).count());
}

}  // namespace

int32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = -1;
  // A jump can reach 2^31 and beyond, past int32_t, hence 64 bits. The divisor below is at most
  // 2^31, so j grows to at least b + 1 and the loop ends; zero or fewer buckets skip it and give
  // -1.
  int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

std::string getKey(const constant::Metadata* metadata) {
  if (!metadata) return {};
  if (!metadata->Host.empty()) {
    if (common::net::ParseIP(metadata->Host)) return metadata->Host;
    if (auto d = registrableDomain(common::utils::ToLowerASCII(metadata->Host)); !d.empty()) return d;
  }
  if (metadata->DstIP) return metadata->DstIP->to_string();
  return {};
}

std::string getKeyWithSrcAndDst(const constant::Metadata* metadata) {
  std::string src = metadata && metadata->SrcIP ? metadata->SrcIP->to_string() : std::string();
  return src + getKey(metadata);
}

strategyFn strategyRoundRobin() {
  struct state {
    std::mutex mu;
    bool flag = true;
    int64_t idx = 0;
  };
  // Shared because std::function needs a copyable closure and a mutex cannot be copied; copies of
  // the strategy advance one common index.
  auto s = std::make_shared<state>();
  return [s](const std::vector<ProxyPtr>& proxies, const constant::Metadata*) -> ProxyPtr {
    const auto n = static_cast<int64_t>(proxies.size());
    for (int64_t i = 0; i < n; ++i) {
      int64_t at;
      {
        // The lock covers the step but not the Alive() call. Steps alternate +2 and -1, a net +1
        // per pair: from 0, three members are tried as 2, 1, 0, 2, 1, 0 and four as 2, 1, 3, 2, 0,
        // 3, 1, 0.
        std::lock_guard l(s->mu);
        if (s->flag) {
          s->idx = (s->idx + 2) % n;
        } else {
          s->idx = (s->idx - 1) % n;
          // In C++ the remainder keeps the sign: -1 % 3 is -1, which becomes 2 here.
          if (s->idx < 0) s->idx += n;
        }
        s->flag = !s->flag;
        at = s->idx;
      }
      if (proxies[static_cast<size_t>(at)]->Alive()) return proxies[static_cast<size_t>(at)];
    }
    return proxies.front();
  };
}

strategyFn strategyConsistentHashing() {
  return [](const std::vector<ProxyPtr>& proxies, const constant::Metadata* metadata) -> ProxyPtr {
    const uint64_t key = hashKey(getKey(metadata));
    const auto n = static_cast<int32_t>(proxies.size());
    for (int i = 0; i < kMaxRetry; ++i) {
      // Retry i hashes key + i, so the order of tries depends only on the key and the member
      // count, and equal keys move to the same replacement when their member is down.
      const auto& p = proxies[static_cast<size_t>(jumpHash(key + static_cast<uint64_t>(i), n))];
      if (p->Alive()) return p;
    }
    for (const auto& p : proxies) {
      if (p->Alive()) return p;
    }
    return proxies.front();
  };
}

strategyFn strategyStickySessions() {
  std::shared_ptr<common::cache::LruCache<uint64_t, int32_t>> lru =
      common::cache::New<uint64_t, int32_t>(common::cache::WithAge{600}, common::cache::WithSize{1000});
  return [lru](const std::vector<ProxyPtr>& proxies, const constant::Metadata* metadata) -> ProxyPtr {
    const uint64_t key = hashKey(getKeyWithSrcAndDst(metadata));
    const auto n = static_cast<int32_t>(proxies.size());
    auto cached = lru->Get(key);
    // A remembered index past the current member count (the list shrank) counts as absent.
    if (cached && (*cached < 0 || *cached >= n)) cached.reset();
    // The time makes a new pair's index vary from one moment to the next, so it is the cache, not
    // the hash, that keeps a pair in place.
    int32_t idx = cached ? *cached : jumpHash(key + nowNanos(), n);
    for (int i = 1; i < kMaxRetry; ++i) {
      const auto& p = proxies[static_cast<size_t>(idx)];
      if (p->Alive()) {
        if (!cached || idx != *cached) {
          lru->Delete(key);
          lru->Set(key, idx);
        }
        return p;
      }
      idx = jumpHash(key + nowNanos(), n);
    }
    // Index 0 is remembered without asking Alive(), so the next pick for this pair tries member 0
    // first.
    lru->Delete(key);
    lru->Set(key, 0);
    return proxies.front();
  };
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    std::string_view strategy) {
  // The name is settled before the base is built, so an unknown strategy is reported ahead of an
  // error from NewGroupBase.
  strategyFn fn;
  if (strategy == "consistent-hashing") {
    fn = strategyConsistentHashing();
  } else if (strategy == "round-robin") {
    fn = strategyRoundRobin();
  } else if (strategy == "sticky-sessions") {
    fn = strategyStickySessions();
  } else {
    return Fail(Errorf("%w: %s", errStrategy, strategy));
  }
  auto parts = NewGroupBase(groupSettings(option, constant::AdapterType::LoadBalance, std::move(providers)));
  if (!parts) return Fail(parts.error());
  return std::make_shared<LoadBalance>(std::move(*parts), option.DisableUDP, std::move(fn));
}

// This is a real pick, not a peek: a call advances the round-robin index or may write the sticky
// cache.
ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
  return strategyFn_(getProxies(touch), &metadata);
}

Task<Result<ConnPtr>> LoadBalance::DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) {
  // Chosen before metadata is moved into dialMember; the pointer must not be null.
  auto member = Unwrap(*metadata, true);
  co_return co_await dialMember(std::move(member), ctx, std::move(metadata), std::move(opts), true);
}

Task<Result<PacketConnPtr>> LoadBalance::ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                             constant::DialOptions opts) {
  auto member = Unwrap(*metadata, true);
  co_return co_await listenMember(std::move(member), ctx, std::move(metadata), std::move(opts));
}

boost::json::object LoadBalance::MarshalJSON() const { return marshalGroup(getProxies(false), std::nullopt); }

}  // namespace core::adapter::outboundgroup
