/*
 * Turns provider content into proxies in two stages. compileFilters prepares the expressions once,
 * and proxiesParseAndFilter wraps them in a function that keeps no state between calls, so one
 * parser can serve repeated refreshes. A call reads the body as YAML first and tries share links
 * if that fails, then walks the entries once per filter expression, dropping, deduplicating and
 * building as it goes. One entry that fails to build fails the whole call, so a caller never
 * receives a partial list.
 */
#include "core/adapter/provider/parser.hpp"

#include <unordered_set>

#include "core/adapter/parser.hpp"
#include "core/common/convert/convert.hpp"
#include "core/log/log.hpp"
#include "core/common/format/format.hpp"
#include "core/common/utils/strings.hpp"
#include "core/common/value/yaml.hpp"
#include "core/common/value/hash.hpp"

namespace core::adapter::provider {

namespace value = common::value;

namespace {

// Keeps empty pieces: "a||b" gives "a", "" and "b", and an empty input gives one empty piece
// rather than none. compileFilters depends on the latter.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The `proxies` list of YAML content: a list of mappings, none when the key is absent or null;
// an error when the content is not a YAML mapping of that shape.
Result<std::optional<std::vector<value::Mapping>>> readSchema(std::string_view content) {
  auto doc = value::FromYamlText(content);
  if (!doc) return Fail(doc.error());
  // An empty body counts as a missing key, not as an error. The difference matters to the caller,
  // which tries share links after an error but not after an empty optional.
  if (doc->IsNull()) return std::optional<std::vector<value::Mapping>>{};
  // The body itself is never quoted in the message: it may hold credentials.
  if (!doc->IsMapping()) {
    return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal !!%s into ProxySchema", value::KindName(doc->kind())));
  }
  value::Value* list = doc->AsMapping().Find("proxies");
  if (!list || list->IsNull()) return std::optional<std::vector<value::Mapping>>{};
  if (!list->IsSequence()) {
    return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal !!%s into []map[string]interface {}",
                       value::KindName(list->kind())));
  }
  std::vector<value::Mapping> out;
  out.reserve(list->AsSequence().size());
  // Moved out of the document, so the tree is held once.
  for (auto& item : list->AsSequence()) {
    if (!item.IsMapping()) {
      return Fail(Errorf("yaml: unmarshal errors: cannot unmarshal !!%s into map[string]interface {}",
                         value::KindName(item.kind())));
    }
    out.push_back(std::move(item.AsMapping()));
  }
  return std::optional<std::vector<value::Mapping>>(std::move(out));
}

}  // namespace

Result<proxyProviderSchema> decodeProviderSchema(const value::Mapping& mapping) {
  auto decoder = common::structure::NewDecoder(common::structure::ProviderOption());
  proxyProviderSchema schema;  // HealthCheck.Lazy preset to true
  if (auto st = decoder.Decode(mapping, &schema); !st) return Fail(st.error());
  return schema;
}

Result<proxyFilters> compileFilters(std::string_view filter, std::string_view excludeFilter,
                                    std::string_view excludeType) {
  // Compiled even when the text is empty, so excludeFilterReg is set in every result. The parser
  // checks the text before it uses this expression.
  auto ex = common::regexp::Compile(excludeFilter);
  if (!ex) return Fail(Errorf("invalid excludeFilter regex: %w", ex.error()));
  proxyFilters f{.filter = std::string(filter), .excludeFilter = std::string(excludeFilter), .excludeFilterReg = *ex};
  // Left unset for an empty text. A set list, even one holding a single empty piece, would make
  // the parser drop entries that have no type text.
  if (!excludeType.empty()) f.excludeType = split(excludeType, '|');
  // An empty filter still yields one piece and so one expression. The parser's outer loop runs
  // once per expression, and with none it would visit no entry at all.
  for (const auto& piece : split(filter, '`')) {
    auto re = common::regexp::Compile(piece);
    if (!re) return Fail(Errorf("invalid filter regex: %w", re.error()));
    f.filterRegs.push_back(std::move(*re));
  }
  return f;
}

std::function<Result<std::vector<constant::ProxyPtr>>(std::string_view)> proxiesParseAndFilter(proxyFilters filters,
                                                                                               ProxyParser parse) {
  if (!parse)
    parse = [](const value::Mapping& m) -> Result<constant::ProxyPtr> {
      auto p = adapter::ParseProxy(m);
      if (!p) return Fail(p.error());
      return constant::ProxyPtr(std::move(*p));
    };
  return [filters = std::move(filters),
          parse = std::move(parse)](std::string_view content) -> Result<std::vector<constant::ProxyPtr>> {
    std::vector<value::Mapping> mappings;
    auto schema = readSchema(content);
    // Both messages are reported if the link conversion fails too, as it is unknown which format
    // was meant.
    if (!schema) {
      auto converted =
          common::convert::ConvertsV2Ray(content, [](std::string_view warning) { log::Warnln("%s", warning); });
      if (!converted) return Fail(Errorf("%s, %w", schema.error().Message(), converted.error()));
      mappings = std::move(*converted);
    } else if (!*schema) {
      return Fail(Error("file must have a `proxies` field"));
    } else {
      mappings = std::move(**schema);
    }

    std::vector<constant::ProxyPtr> proxies;
    // Shared by the passes of all expressions, so a name that matches two of them is built once,
    // at its first match.
    std::unordered_set<std::string, value::KeyedStringHash, std::equal_to<>> taken;
    // Expressions are the outer loop, so their order decides the order of the result: "SG`HK" puts
    // the SG entries first even where the content lists HK before them.
    for (const auto& re : filters.filterRegs) {
      for (size_t k = 0; k < mappings.size(); ++k) {
        const auto& m = mappings[k];
        if (filters.excludeType) {
          const value::Value* t = m.Find("type");
          if (!t || !t->IsString()) continue;
          bool excluded = false;
          for (const auto& e : *filters.excludeType)
            excluded = excluded || common::utils::EqualFoldASCII(t->AsString(), e);
          if (excluded) continue;
        }
        const value::Value* n = m.Find("name");
        if (!n || !n->IsString()) continue;
        const std::string& name = n->AsString();
        if (!filters.excludeFilter.empty() && filters.excludeFilterReg.MatchString(name)) continue;
        if (!filters.filter.empty() && !re.MatchString(name)) continue;
        // Tested after the filters and before the build. An excluded entry therefore doesn't
        // reserve its name, and a later duplicate of a built entry is skipped without being
        // parsed.
        if (taken.contains(name)) continue;
        auto proxy = parse(m);
        // k is the zero-based position in the content and counts skipped entries too: a failure in
        // the second entry reads "proxy 1 error".
        if (!proxy) return Fail(Errorf("proxy %d error: %w", static_cast<uint64_t>(k), proxy.error()));
        proxies.push_back(std::move(*proxy));
        taken.insert(name);
      }
    }
    if (proxies.empty()) {
      if (!filters.filter.empty()) return Fail(Error("doesn't match any proxy, please check your filter"));
      return Fail(Error("file doesn't have any proxy"));
    }
    return proxies;
  };
}

}  // namespace core::adapter::provider
