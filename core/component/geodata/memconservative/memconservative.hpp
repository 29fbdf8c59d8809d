// The memory-conservative loader ("memconservative", the default): it decodes only the one
// wanted entry of a file, found by Decode, and gives memory back right after each load.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/component/geodata/loader.hpp"

namespace core::component::geodata::memconservative {

// Decoded entries of one loader instance, by "lower-case path:code".
template <class Entry>
class EntryCache {
 public:
  bool Has(const std::string& key) const { return entries_.contains(key); }
  const Entry* Get(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  void Set(const std::string& key, Entry e) { entries_.insert_or_assign(key, std::move(e)); }
  // The entry for code in the file, from the cache or the file.
  Result<const Entry*> Unmarshal(std::string_view file, std::string_view code);

 private:
  std::map<std::string, Entry> entries_;
};
using GeoIPCache = EntryCache<router::GeoIP>;
using GeoSiteCache = EntryCache<router::GeoSite>;

LoaderImplementationPtr NewLoader();

}  // namespace core::component::geodata::memconservative
