/*
 * Loads a country's prefixes or a site list's domains by file path, decoding as little as it can.
 * The loader asks its EntryCache, which answers from memory, then from the single entry Decode
 * finds, and after a scan error from a parse of the whole file. The items are copied out of the
 * cached entry into the caller's vector, and the heap is trimmed once the temporary buffers are
 * gone. Loading from bytes is refused.
 */
#include "core/constant/path.hpp"
#include "core/component/geodata/memconservative/memconservative.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/common/format/format.hpp"
#include "core/component/geodata/files.hpp"
#include "core/component/geodata/memconservative/decode.hpp"
#include "core/component/geodata/strmatcher/strmatcher.hpp"
#include "core/log/log.hpp"

namespace core::component::geodata::memconservative {

namespace {

// What differs between the two files.
template <class Entry>
struct Traits;
template <>
struct Traits<router::GeoIP> {
  using List = router::GeoIPList;
  // The second %s takes the text about the fallback.
  static constexpr std::string_view warn = "failed to decode geoip file: %s%s";
  // Filled with the code, the words " not found in " and the file name, as in "country code xx not
  // found in GeoIP.dat".
  static constexpr std::string_view notFound = "country code %s%s%s";
};
template <>
struct Traits<router::GeoSite> {
  using List = router::GeoSiteList;
  static constexpr std::string_view warn = "failed to decode geosite file: %s%s";
  static constexpr std::string_view notFound = "list %s%s%s";
};

// Gives the memory a load no longer holds back to the system at once.
void Reclaim() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

class memConservativeLoader final : public LoaderImplementation {
 public:
  Result<std::vector<CIDR>> LoadIPByBytes(std::string_view, std::string_view) override {
    return Fail("memConservative do not support LoadIPByBytes");
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::string_view, std::string_view) override {
    return Fail("memConservative do not support LoadSiteByBytes");
  }
  Result<std::vector<CIDR>> LoadIPByPath(std::string_view file, std::string_view country) override {
    return load<CIDR>(geoipcache, file, country, [](const router::GeoIP& e) { return &e.cidr(); });
  }
  Result<std::vector<Domain>> LoadSiteByPath(std::string_view file, std::string_view list) override {
    return load<Domain>(geositecache, file, list, [](const router::GeoSite& e) { return &e.domain(); });
  }

 private:
  template <class Item, class Entry, class Field>
  Result<std::vector<Item>> load(EntryCache<Entry>& cache, std::string_view file, std::string_view code, Field field) {
    // The lambda gives success and failure one way out, so Reclaim runs after both and after the
    // temporaries inside have been destroyed.
    Result<std::vector<Item>> out = [&]() -> Result<std::vector<Item>> {
      auto entry = cache.Unmarshal(file, code);
      if (!entry) return Fail(Errorf("failed to decode geodata file: %s, base error: %s", file, entry.error()));
      const auto* items = field(**entry);
      // A copy, so the result does not depend on the cache or on the loader's lifetime.
      return std::vector<Item>(items->begin(), items->end());
    }();
    Reclaim();
    return out;
  }

  // Entries stay for the life of the loader. No lock guards these maps, so callers must not load
  // through one instance from several threads at once.
  GeoIPCache geoipcache;
  GeoSiteCache geositecache;
};

}  // namespace

// The returned pointer leads into the cache's map, whose nodes stay in place when other keys are
// added.
template <class Entry>
Result<const Entry*> EntryCache<Entry>::Unmarshal(std::string_view file, std::string_view code) {
  using T = Traits<Entry>;
  const std::string path = constant::Path.GetAssetLocation(file);
  // The code keeps its case here, although the search ignores it: "cn" and "CN" find the same
  // entry but are cached separately.
  const std::string key = strmatcher::ToLower(path) + ":" + std::string(code);
  if (const Entry* e = Get(key)) return e;

  auto bytes = Decode(path, code);
  if (bytes) {
    Entry e;
    // An entry that was found but does not parse ends the load; the fallback below is for scan
    // errors.
    if (!e.ParseFromString(*bytes)) return Fail(ErrDecode);
    Set(key, std::move(e));
    return Get(key);
  }
  if (!IsScanError(bytes.error())) return Fail(bytes.error());

  // "Code not found" is a scan error too, and failures are not cached, so asking for an unknown
  // code reads the whole file on every call.
  log::Warnln(T::warn, file, ", fallback to the original ReadFile method");
  auto whole = ReadFile(path);
  if (!whole) return Fail(whole.error());
  typename T::List list;
  if (!list.ParseFromString(*whole)) return Fail(ErrDecode);
  for (auto& e : *list.mutable_entry()) {
    if (EqualFold(e.country_code(), code)) {
      Set(key, std::move(e));
      return Get(key);
    }
  }
  return Fail(Errorf(T::notFound, code, " not found in ", file));
}

// The body of Unmarshal is visible in this file alone, so these instantiations are what other
// files link against.
template class EntryCache<router::GeoIP>;
template class EntryCache<router::GeoSite>;

LoaderImplementationPtr NewLoader() { return std::make_unique<memConservativeLoader>(); }

}  // namespace core::component::geodata::memconservative
