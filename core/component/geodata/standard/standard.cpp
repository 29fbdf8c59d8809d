#include "core/constant/path.hpp"
#include "core/component/geodata/standard/standard.hpp"

#include "core/common/format/format.hpp"
#include "core/component/geodata/files.hpp"

namespace core::component::geodata::standard {


namespace {

Result<std::string> readAsset(std::string_view file) {
  auto bytes = ReadFile(constant::Path.GetAssetLocation(file));
  if (!bytes) return Fail(Errorf("failed to open file: %s, base error: %s", file, bytes.error()));
  return bytes;
}

// The items of the first entry whose code equals code ignoring case.
template <class List, class Item, class Field>
Result<std::vector<Item>> findEntry(std::string_view bytes, std::string_view code, std::string_view notFound,
                                    Field field) {
  List list;
  if (!list.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return Fail(ErrDecode);
  for (const auto& e : list.entry()) {
    if (EqualFold(e.country_code(), code)) return std::vector<Item>(field(e).begin(), field(e).end());
  }
  return Fail(Errorf(notFound, code));
}

class standardLoader final : public LoaderImplementation {
 public:
  Result<std::vector<CIDR>> LoadIPByBytes(std::string_view bytes, std::string_view country) override {
    return findEntry<router::GeoIPList, CIDR>(bytes, country, "country %s not found",
                                        [](const router::GeoIP& e) -> const auto& { return e.cidr(); });
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::string_view bytes, std::string_view list) override {
    return findEntry<router::GeoSiteList, Domain>(bytes, list, "list %s not found",
                                          [](const router::GeoSite& e) -> const auto& { return e.domain(); });
  }
  Result<std::vector<CIDR>> LoadIPByPath(std::string_view file, std::string_view country) override {
    auto bytes = readAsset(file);
    if (!bytes) return Fail(bytes.error());
    return LoadIPByBytes(*bytes, country);
  }
  Result<std::vector<Domain>> LoadSiteByPath(std::string_view file, std::string_view list) override {
    auto bytes = readAsset(file);
    if (!bytes) return Fail(bytes.error());
    return LoadSiteByBytes(*bytes, list);
  }
};

}  // namespace

LoaderImplementationPtr NewLoader() { return std::make_unique<standardLoader>(); }

}  // namespace core::component::geodata::standard
