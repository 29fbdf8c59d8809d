/*
 * Decodes the lookup mode from configuration text and puts a short-lived cache in front of the
 * platform's process lookup. A lookup first asks the cache; on a miss it walks on the blocking
 * pool, then stores the outcome under network, port and address. One mutex guards the cache and is
 * released before the task suspends.
 */
#include "core/component/process/process.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/json/string.hpp>
#include <yaml-cpp/yaml.h>

#include "core/common/format/format.hpp"

namespace core::component::process {

const Error ErrInvalidNetwork = Error::Sentinel("invalid network");
const Error ErrNotFound = Error::Sentinel("process not found");

Status FindProcessMode::Set(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which bytes above 127 can be.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "always" && lower != "off" && lower != "strict") return Fail("invalid find process mode");
  // Reached only by an accepted word, so a failed call leaves the old mode.
  mode_ = std::move(lower);
  return {};
}

Status FindProcessMode::UnmarshalYAML(const YAML::Node& node) {
  if (!node.IsScalar()) return Fail("cannot unmarshal a non-scalar value into a find process mode");
  return Set(node.Scalar());
}

Status FindProcessMode::UnmarshalJSON(const boost::json::value& value) {
  const auto* s = value.if_string();
  if (!s)
    return Fail(
        Errorf("cannot unmarshal %s into a find process mode", std::string_view(boost::json::to_string(value.kind()))));
  return Set(std::string_view(*s));
}

Result<ProcessOwner> FindProcessName(std::string_view network, const std::optional<net::IP>& srcIP, uint16_t srcPort) {
  return findProcessName(network, srcIP, srcPort);
}

namespace {

// The kept outcomes. Bounded: when full, the expired entries go, and if none has, all of them.
constexpr size_t kCacheEntries = 4096;
using cacheKey = std::tuple<std::string, uint16_t, std::optional<net::IP>>;
struct cached {
  std::chrono::steady_clock::time_point at;
  // Failures are kept as well, so a port without an owner does not cost a walk each time.
  Result<ProcessOwner> owner;
};
struct lookupCache {
  std::mutex mu;
  std::map<cacheKey, cached> entries;
};
lookupCache& cache() {
  static lookupCache c;
  return c;
}

std::optional<Result<ProcessOwner>> cachedOwner(const cacheKey& key, std::chrono::steady_clock::time_point now) {
  std::lock_guard l(cache().mu);
  auto it = cache().entries.find(key);
  if (it == cache().entries.end()) return std::nullopt;
  // An outcome stored at 0 s is served at 1.9 s and dropped at 2.0 s.
  if (now - it->second.at >= lookupCacheTime) {
    cache().entries.erase(it);
    return std::nullopt;
  }
  return it->second.owner;
}

void keep(cacheKey key, std::chrono::steady_clock::time_point now, const Result<ProcessOwner>& owner) {
  std::lock_guard l(cache().mu);
  auto& entries = cache().entries;
  if (entries.size() >= kCacheEntries) {
    std::erase_if(entries, [&](const auto& e) { return now - e.second.at >= lookupCacheTime; });
    // Nothing had expired: start over rather than grow past the bound.
    if (entries.size() >= kCacheEntries) entries.clear();
  }
  entries.insert_or_assign(std::move(key), cached{now, owner});
}

}  // namespace

common::task::Task<Result<ProcessOwner>> LookupProcess(std::string network, std::optional<net::IP> srcIP,
                                                       uint16_t srcPort) {
  if (srcIP) srcIP = net::Unmap(*srcIP);
  cacheKey key{network, srcPort, srcIP};
  if (auto hit = cachedOwner(key, std::chrono::steady_clock::now())) co_return *hit;
  // Captures copies, since the walk runs on another thread.
  auto walk = [network, srcIP, srcPort] { return FindProcessName(network, srcIP, srcPort); };
  auto pending = common::task::RunBlocking(std::move(walk));
  Result<ProcessOwner> owner = co_await std::move(pending);
  // The clock is read again so that the walk's own duration does not use up the cache time.
  keep(std::move(key), std::chrono::steady_clock::now(), owner);
  co_return owner;
}

void ClearLookupCache() {
  std::lock_guard l(cache().mu);
  cache().entries.clear();
}

}  // namespace core::component::process
