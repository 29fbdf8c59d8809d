/*
 * Finds one country's prefixes or one site list's domains in an encoded geodata file. The path
 * methods read the whole asset into memory and hand its bytes to the matching bytes method. Both
 * of those run the same template, which walks the top-level fields of the protobuf list and
 * decodes entries in turn until a code fits. No state is kept between calls, so each load by path
 * reads the file again.
 */
#include "core/constant/path.hpp"
#include "core/component/geodata/standard/standard.hpp"

#include <limits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "core/common/format/format.hpp"
#include "core/component/geodata/files.hpp"

namespace core::component::geodata::standard {

namespace {

Result<std::string> readAsset(std::string_view file) {
  auto bytes = ReadFile(constant::Path.GetAssetLocation(file));
  if (!bytes) return Fail(Errorf("failed to open file: %s, base error: %s", file, bytes.error()));
  return bytes;
}

// The items of the first entry whose code equals code ignoring case. The list is read one
// entry at a time, so the memory taken is that of the largest entry, not of the whole file.
template <class Entry, class Item, class Field>
Result<std::vector<Item>> findEntry(std::string_view bytes, std::string_view code, std::string_view notFound,
                                    Field field) {
  using google::protobuf::internal::WireFormatLite;
  // CodedInputStream takes its size as an int, so larger input is refused before the cast.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return Fail(ErrDecode);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  Entry e;
  for (;;) {
    const uint32_t tag = in.ReadTag();
    // A zero tag means either the proper end of the input or damaged data; ConsumedEntireMessage
    // tells them apart.
    if (tag == 0) {
      if (in.ConsumedEntireMessage()) break;
      return Fail(ErrDecode);
    }
    // Entries are field 1 of the list; any other field is skipped, not treated as an error.
    if (tag != WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      if (!WireFormatLite::SkipField(&in, tag)) return Fail(ErrDecode);
      continue;
    }
    uint32_t len = 0;
    // The length is checked against the bytes left before it becomes a limit, so an entry cannot
    // claim more than the input holds.
    if (!in.ReadVarint32(&len) || len > static_cast<uint32_t>(in.BytesUntilLimit())) return Fail(ErrDecode);
    const auto limit = in.PushLimit(static_cast<int>(len));
    e.Clear();
    // The entry must also end exactly at its limit.
    if (!e.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) return Fail(ErrDecode);
    // Without restoring the outer limit the next ReadTag would stop at the end of this entry.
    in.PopLimit(limit);
    // The first match wins and ends the read, so later entries with the same code are neither
    // merged nor decoded. The accessor is called twice and must return a reference, or begin and
    // end would belong to different containers.
    if (EqualFold(e.country_code(), code)) return std::vector<Item>(field(e).begin(), field(e).end());
  }
  return Fail(Errorf(notFound, code));
}

class standardLoader final : public LoaderImplementation {
 public:
  Result<std::vector<CIDR>> LoadIPByBytes(std::string_view bytes, std::string_view country) override {
    return findEntry<router::GeoIP, CIDR>(
        bytes, country, "country %s not found", [](const router::GeoIP& e) -> const auto& { return e.cidr(); });
  }
  Result<std::vector<Domain>> LoadSiteByBytes(std::string_view bytes, std::string_view list) override {
    return findEntry<router::GeoSite, Domain>(
        bytes, list, "list %s not found", [](const router::GeoSite& e) -> const auto& { return e.domain(); });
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
