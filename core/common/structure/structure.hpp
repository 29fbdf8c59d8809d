// The option decoder: fills a typed option record from a mapping of the value tree.
//
// A record describes its fields once, beside its declaration, with a field table:
//
//   struct BasicOption { bool TFO = false; std::string Interface; };
//   STRUCTURE_FIELDS(BasicOption,
//       Field("tfo,omitempty", &BasicOption::TFO),
//       Field("interface-name,omitempty", &BasicOption::Interface));
//
//   struct HttpOption {
//     BasicOption Basic;                 // embedded: read from the same mapping
//     std::string Name; uint16_t Port = 0;
//   };
//   STRUCTURE_FIELDS(HttpOption,
//       Embed(&HttpOption::Basic),
//       Field("name", &HttpOption::Name),
//       Field("port", &HttpOption::Port));
//
// and a caller presets defaults, then decodes over them:
//
//   HttpOption opt;  opt.Port = 8080;
//   auto decoder = structure::NewDecoder(structure::ProxyOption());   // tag "proxy"
//   if (auto st = decoder.Decode(mapping, &opt); !st) return Fail(st.error());
//
// Keys match exactly, else without regard to letter case (the first such key in document
// order wins), with "_" read as "-" for the tags "proxy" and "inbound". Absent keys keep the
// preset; top-level keys without "omitempty" are required (keys of nested and embedded
// records never are). Values convert between kinds by weak typing; numbers out of a field's
// range are errors. A list in the source replaces the preset list; a mapping adds to it.
// Failures name the key path ("users[0].alterId", "BasicOption.routing-mark"); nested
// records and mappings report all their faults joined by ",".
//
// A tag must name its key (a compile-time check); ",squash" on a nested record field reads
// that record's keys from the nested record's own mapping.
//
// Field kinds: bool, signed and unsigned integers, float/double, std::string, std::vector
// (std::vector<uint8_t> also reads standard padded base64 text), std::map/unordered_map,
// value::Mapping and value::Value (taken as they are), std::optional of these, and records
// with a field table (nested mappings).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/value/value.hpp"

namespace core::common::structure {

// Rewrites a key before the case-insensitive comparison.
class TextRewriter {
 public:
  virtual ~TextRewriter() = default;
  virtual std::string Rewrite(std::string_view key) const = 0;
};

// The one rewriter of the core: every "_" read as "-". Shared and immutable.
const TextRewriter& UnderscoreToHyphen();

struct DecoderOption {
  std::string TagKey;                         // "proxy", "inbound", "obfs", "group", "provider"
  bool WeakTyping = false;                    // allow the lenient conversions between kinds
  const TextRewriter* KeyRewriter = nullptr;  // applied before the case-insensitive match
};

// The decoder options the core uses: weak typing on; "_" read as "-" for proxy and inbound.
DecoderOption ProxyOption();
DecoderOption InboundOption();
DecoderOption ObfsOption();
DecoderOption GroupOption();
DecoderOption ProviderOption();

// ---- field tables ----

template <class T>
struct For {};  // names a record type for the field-table look-up

template <class T, class M>
struct FieldDesc {
  std::string_view tag;  // "key" or "key,omitempty" (or ",squash" on a nested record)
  M T::*member;
  std::string_view name = {};  // the member's own name, where a table gives it (NamedField)
};

template <class T, class M>
struct EmbedDesc {
  M T::*member;
};

template <class T, class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
};

// A field read from the key its tag names. A tag must name a key unless it squashes.
template <class T, class M>
consteval FieldDesc<T, M> Field(std::string_view tag, M T::*member) {
  const auto comma = tag.find(',');
  if (comma == 0 && tag.find("squash") == std::string_view::npos) throw "a field tag must name its key";
  if (tag.empty()) throw "a field tag must name its key";
  return {tag, member};
}

// The same, also naming the member as written in its record (for JSON forms keyed by field
// names); use it through STRUCTURE_NAMED_FIELD so the name cannot differ from the member.
template <class T, class M>
consteval FieldDesc<T, M> NamedField(std::string_view tag, M T::*member, std::string_view name) {
  auto f = Field(tag, member);
  f.name = name;
  return f;
}

// Field(TAG, &TYPE::MEMBER) that also records "MEMBER".
#define STRUCTURE_NAMED_FIELD(TYPE, TAG, MEMBER) ::core::common::structure::NamedField(TAG, &TYPE::MEMBER, #MEMBER)

// An embedded record, read from the same mapping as its container.
template <class T, class M>
constexpr EmbedDesc<T, M> Embed(M T::*member) {
  return {member};
}

template <class T, class... F>
constexpr RecordDesc<T, F...> Record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

// True for types that have a field table.
template <class T>
concept Structured = requires {
  StructureFields(For<T>{});
};

// Declares the field table of TYPE beside its declaration (in TYPE's namespace).
#define STRUCTURE_FIELDS(TYPE, ...)                                                   \
  constexpr auto StructureFields(::core::common::structure::For<TYPE>) {              \
    using ::core::common::structure::Embed;                                           \
    using ::core::common::structure::Field;                                           \
    return ::core::common::structure::Record<TYPE>(#TYPE __VA_OPT__(, ) __VA_ARGS__); \
  }

// ---- the decoder ----

class Decoder;
namespace detail {
struct Context {
  const DecoderOption* option;
  bool weak() const { return option->WeakTyping; }
  const TextRewriter* rewriter() const { return option->KeyRewriter; }
};
}  // namespace detail

class Decoder {
 public:
  explicit Decoder(DecoderOption option) : option_(std::make_shared<const DecoderOption>(std::move(option))) {}

  // Decodes `source` over the preset fields of `*target`. Fails with
  // "decode must recive a ptr struct" for a null target, at the first failing top-level
  // field otherwise; what was decoded before stays written.
  template <Structured T>
  Status Decode(const value::Mapping& source, T* target) const;
  template <Structured T>
  Status Decode(const value::Value& source, T* target) const;

  const DecoderOption& Option() const { return *option_; }

 private:
  std::shared_ptr<const DecoderOption> option_;
};

inline Decoder NewDecoder(DecoderOption option) { return Decoder(std::move(option)); }

}  // namespace core::common::structure

#include "core/common/structure/structure_impl.hpp"
