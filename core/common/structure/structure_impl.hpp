// Implementation of the option decoder's templates; included by structure.hpp only.
#pragma once

#include <deque>
#include <functional>

namespace core::common::structure::detail {

// These traits match exact types, without const or reference, and tell decodeValue and TypeName
// which container branch applies.
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

// Plain char is kept out of both integer traits, so a char field stops at the static_assert in
// decodeValue whatever the platform's signedness of char.
template <class T>
inline constexpr bool kSigned = std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, char>;
template <class T>
inline constexpr bool kUnsigned =
    std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
// Depends on a template parameter, so the static_assert using it fires only when decodeValue is
// instantiated for a type that no branch takes.
template <class>
inline constexpr bool kUnsupported = false;

// ---- non-template steps (structure.cpp) ----

struct Tag {
  // Both views point into the tag text given to ParseTag and own nothing.
  std::string_view key;
  std::string_view options;  // everything after the first ","
  // Compares the entire option text, so it holds when "omitempty" is the sole option.
  bool omitempty() const { return options == "omitempty"; }
  bool squash() const;
};
Tag ParseTag(std::string_view tag);

// A key looked up in a mapping: exactly, else rewritten and without regard to letter case.
// `key` is the form that messages name (the rewritten one after the second pass).
struct Found {
  // Null means that no key matched. A key that is present with a null value gives a non-null
  // pointer, so callers test both cases.
  const value::Value* value = nullptr;
  std::string key;
};
Found Lookup(const Context& c, const value::Mapping& m, std::string_view key);

Status DecodeBool(const Context& c, const std::string& path, const value::Value& v, bool& out);
// `bits` is the width of the field and `type` its name for messages. The result comes back in 64
// bits, already checked against that width, so the caller's narrowing cast keeps the number.
Status DecodeSigned(const Context& c, const std::string& path, const value::Value& v, int bits, const std::string& type,
                    int64_t& out);
Status DecodeUnsigned(const Context& c, const std::string& path, const value::Value& v, int bits,
                      const std::string& type, uint64_t& out);
Status DecodeFloat(const Context& c, const std::string& path, const value::Value& v, int bits, const std::string& type,
                   double& out);
Status DecodeString(const Context& c, const std::string& path, const value::Value& v, std::string& out);
Status DecodeBase64(const std::string& path, const std::string& text, std::vector<uint8_t>& out);
Status DecodeAnyMap(const std::string& path, const value::Value& v, value::Mapping& out);

Error NotASlice(const std::string& path);
Error NotAMap(const std::string& path, const value::Value& v);
Error CanNotBeNull(const std::string& path);
Error FiledInvalid(const std::string& path);
Error KeyMissing(const std::string& key);
Error UnsupportedSquash(std::string_view field, const std::string& type);
Error JoinMessages(const std::vector<Error>& errs);
std::string FieldPath(const std::string& parent, const std::string& key);
std::string IndexPath(const std::string& parent, size_t i);
std::string KeyPath(const std::string& parent, const value::Value& key);

// ---- type names for messages ----

template <class M>
std::string TypeName() {
  // Builds names recursively: a std::map from std::string to std::vector<uint16_t> reads
  // "map[string][]uint16". An optional takes the name of what it holds. For records this name also
  // starts the key path of embedded fields at top level.
  if constexpr (std::is_same_v<M, bool>)
    return "bool";
  else if constexpr (kSigned<M>)
    return "int" + std::to_string(sizeof(M) * 8);
  else if constexpr (kUnsigned<M>)
    return "uint" + std::to_string(sizeof(M) * 8);
  else if constexpr (std::is_same_v<M, float>)
    return "float32";
  else if constexpr (std::is_floating_point_v<M>)
    return "float64";
  else if constexpr (std::is_same_v<M, std::string>)
    return "string";
  else if constexpr (std::is_same_v<M, value::Value>)
    return "any";
  else if constexpr (std::is_same_v<M, value::Mapping>)
    return "map[any]any";
  else if constexpr (IsOptional<M>::value)
    return TypeName<typename M::value_type>();
  else if constexpr (IsVector<M>::value)
    return "[]" + TypeName<typename M::value_type>();
  else if constexpr (IsMap<M>::value)
    return "map[" + TypeName<typename M::key_type>() + "]" + TypeName<typename M::mapped_type>();
  else if constexpr (Structured<M>)
    return std::string(StructureFields(For<M>{}).name);
  else
    return "unknown";
}

// ---- the per-kind steps ----

template <class M>
Status decodeValue(const Context& c, const std::string& path, const value::Value& v, M& out);

// Declared ahead because the calls form a cycle: collectRecord calls nestedField, which calls
// squashLater, whose closure calls collectRecord again.
template <class T>
void collectRecord(const Context& c, const std::string& path, const value::Mapping& m, T& rec, std::vector<Error>& errs,
                   std::deque<std::function<void()>>& later);

// A squashed or embedded record inside a nested record: read later from the same mapping.
template <class M>
void squashLater(const Context& c, const std::string& path, const value::Mapping& m, M& target,
                 std::vector<Error>& errs, std::deque<std::function<void()>>& later) {
  // Everything is captured by reference, so the closure must run before decodeRecordFromMap
  // returns, as `errs` and `later` are its locals. Capturing `later` lets the embedded record
  // queue its own embedded records in turn.
  later.push_back([&c, &path, &m, &target, &errs, &later] { collectRecord(c, path, m, target, errs, later); });
}

template <class T, class M>
void nestedField(const Context& c, const std::string& path, const value::Mapping& m, T& rec, const FieldDesc<T, M>& f,
                 std::vector<Error>& errs, std::deque<std::function<void()>>& later) {
  const Tag tag = ParseTag(f.tag);
  M& target = rec.*(f.member);
  if (tag.squash()) {
    if constexpr (Structured<M>) {
      squashLater(c, path, m, target, errs, later);
    } else {
      // Squashing needs a field table to read from; for other types the fault is recorded and the
      // remaining fields are still decoded.
      errs.push_back(UnsupportedSquash(tag.key, TypeName<M>()));
    }
    return;
  }
  // Inside a nested record no key is required; a null value counts as absent.
  const Found found = Lookup(c, m, tag.key);
  if (!found.value || found.value->IsNull()) return;
  // An error is collected, not returned, so the fields after this one are read as well. A nested
  // record or mapping adds a single entry that already holds its joined messages.
  if (auto st = decodeValue(c, FieldPath(path, found.key), *found.value, target); !st) errs.push_back(st.error());
}

template <class T, class M>
void nestedField(const Context& c, const std::string& path, const value::Mapping& m, T& rec, const EmbedDesc<T, M>& f,
                 std::vector<Error>& errs, std::deque<std::function<void()>>& later) {
  // Deferred, so the container's own fields are decoded first and their messages come first.
  squashLater(c, path, m, rec.*(f.member), errs, later);
}

template <class T>
void collectRecord(const Context& c, const std::string& path, const value::Mapping& m, T& rec, std::vector<Error>& errs,
                   std::deque<std::function<void()>>& later) {
  const auto desc = StructureFields(For<T>{});
  // The comma fold visits the fields in table order and does not stop at a failure, unlike the &&
  // fold in Decoder::Decode.
  std::apply([&](const auto&... f) { (nestedField(c, path, m, rec, f, errs, later), ...); }, desc.fields);
}

// A nested or embedded record: every field is read, the messages are joined with ",".
template <class T>
Status decodeRecordFromMap(const Context& c, const std::string& path, const value::Mapping& m, T& rec) {
  std::vector<Error> errs;
  std::deque<std::function<void()>> later;
  collectRecord(c, path, m, rec, errs, later);
  // Running an entry may append more, so the size is read again each round and an index is used,
  // as push_back invalidates deque iterators. It does leave references to elements valid, so the
  // running closure stays in place. If A embeds B and B embeds C, the queue starts with B, and
  // running B adds C.
  for (size_t i = 0; i < later.size(); ++i) later[i]();  // squashed records, in order
  if (!errs.empty()) return Fail(JoinMessages(errs));
  return {};
}

template <class T>
Status decodeRecord(const Context& c, const std::string& path, const value::Value& v, T& rec) {
  const value::Mapping* m = v.IfMapping();
  if (!m) return Fail(NotAMap(path, v));
  // Decodes into the existing record, so nested fields absent from the source keep their presets.
  return decodeRecordFromMap(c, path, *m, rec);
}

// Element types for which null is accepted without weak typing, standing for an empty container.
template <class E>
constexpr bool nullableElement() {
  return IsVector<E>::value || IsMap<E>::value || std::is_same_v<E, value::Mapping>;
}

// A list in the source replaces the field's list as a whole.
template <class E, class A>
Status decodeList(const Context& c, const std::string& path, const value::Value& v, std::vector<E, A>& out) {
  const value::Sequence* seq = v.IfSequence();
  if (!seq) return Fail(NotASlice(path));
  // Filled on the side and moved over at the end, so a bad element leaves the preset list whole.
  std::vector<E, A> fresh;
  fresh.reserve(seq->size());
  for (size_t i = 0; i < seq->size(); ++i) {
    const value::Value& elem = (*seq)[i];
    // Each element starts from its type's own defaults, not from the preset list's element at that
    // index.
    E item{};
    if (elem.IsNull()) {
      // Under weak typing a null becomes the default element: [1, null, 3] gives 1, 0, 3 in a list
      // of integers.
      if (!c.weak() && !nullableElement<E>()) return Fail(CanNotBeNull(IndexPath(path, i)));
    } else if (auto st = decodeValue(c, IndexPath(path, i), elem, item); !st) {
      // The first bad element ends the list, whereas maps and records go on and gather their
      // errors.
      return st;
    }
    fresh.push_back(std::move(item));
  }
  out = std::move(fresh);
  return {};
}

template <class Map>
Status decodeMap(const Context& c, const std::string& path, const value::Value& v, Map& out) {
  const value::Mapping* m = v.IfMapping();
  if (!m) return Fail(NotAMap(path, v));
  std::vector<Error> errs;
  for (const auto& [k, e] : *m) {
    const std::string p = KeyPath(path, k);
    if (e.IsNull()) {
      errs.push_back(FiledInvalid(p));
      continue;
    }
    typename Map::key_type key{};
    // Keys convert by the same rules as values, so an integer key for a string map needs weak
    // typing.
    if (auto st = decodeValue(c, p, k, key); !st) {
      errs.push_back(st.error());
      continue;
    }
    // Starts from defaults, so a preset entry under the same key is replaced as a whole, not
    // merged.
    typename Map::mapped_type val{};
    if (auto st = decodeValue(c, p, e, val); !st) {
      errs.push_back(st.error());
      continue;
    }
    // Other preset entries stay. Two source keys may convert to one, such as 1 and "1" in a string
    // map under weak typing; the later entry then wins. Entries stored here remain even if the
    // call fails because of others.
    out.insert_or_assign(std::move(key), std::move(val));
  }
  if (!errs.empty()) return Fail(JoinMessages(errs));
  return {};
}

template <class M>
Status decodeValue(const Context& c, const std::string& path, const value::Value& v, M& out) {
  if constexpr (std::is_same_v<M, bool>) {
    return DecodeBool(c, path, v, out);
  } else if constexpr (kSigned<M>) {
    // Decoded in the widest type and copied to the field only on success, so an error leaves the
    // preset number.
    int64_t x = 0;
    auto st = DecodeSigned(c, path, v, sizeof(M) * 8, TypeName<M>(), x);
    if (st) out = static_cast<M>(x);
    return st;
  } else if constexpr (kUnsigned<M>) {
    uint64_t x = 0;
    auto st = DecodeUnsigned(c, path, v, sizeof(M) * 8, TypeName<M>(), x);
    if (st) out = static_cast<M>(x);
    return st;
  } else if constexpr (std::is_floating_point_v<M>) {
    double x = 0;
    auto st = DecodeFloat(c, path, v, sizeof(M) == 4 ? 32 : 64, TypeName<M>(), x);
    if (st) out = static_cast<M>(x);
    return st;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return DecodeString(c, path, v, out);
  } else if constexpr (std::is_same_v<M, value::Value>) {
    // Taken as it is, without conversion or checks.
    out = v;
    return {};
  } else if constexpr (std::is_same_v<M, value::Mapping>) {
    return DecodeAnyMap(path, v, out);
  } else if constexpr (IsOptional<M>::value) {
    // Starts from the value already held, so an optional record or map is decoded over its preset.
    // Working on a copy leaves `out` as it was on failure, and an empty optional stays empty.
    typename M::value_type item = out ? *out : typename M::value_type{};
    auto st = decodeValue(c, path, v, item);
    if (st) out = std::move(item);
    return st;
  } else if constexpr (std::is_same_v<M, std::vector<uint8_t>>) {
    // This branch must come before the general vector one, which would refuse text. Base64 text is
    // accepted with or without weak typing; other kinds are read as a list of numbers.
    if (const std::string* s = v.IfString()) return DecodeBase64(path, *s, out);
    return decodeList(c, path, v, out);
  } else if constexpr (IsVector<M>::value) {
    return decodeList(c, path, v, out);
  } else if constexpr (IsMap<M>::value) {
    return decodeMap(c, path, v, out);
  } else if constexpr (Structured<M>) {
    return decodeRecord(c, path, v, out);
  } else {
    static_assert(kUnsupported<M>, "this field type is not supported by the option decoder");
  }
}

// ---- top level ----

template <class T, class M>
Status topField(const Context& c, const value::Mapping& m, T& rec, const FieldDesc<T, M>& f) {
  const Tag tag = ParseTag(f.tag);
  // The squash branch is compiled only for records, since decodeRecordFromMap needs a field table.
  if constexpr (Structured<M>) {
    // The type name serves as the parent path, so messages show which record a key of the shared
    // mapping belongs to.
    if (tag.squash()) return decodeRecordFromMap(c, TypeName<M>(), m, rec.*(f.member));
  }
  const Found found = Lookup(c, m, tag.key);
  // A null value is treated like an absent key: the preset stays if the tag allows omission,
  // otherwise the key is reported missing.
  if (found.value && !found.value->IsNull()) return decodeValue(c, found.key, *found.value, rec.*(f.member));
  if (tag.omitempty()) return {};
  return Fail(KeyMissing(found.key));
}

template <class T, class M>
Status topField(const Context& c, const value::Mapping& m, T& rec, const EmbedDesc<T, M>& f) {
  // Decoded on the spot and not queued as in nested records. All faults of the embedded record are
  // joined first, and that single error then stops the top-level decoding.
  return decodeRecordFromMap(c, TypeName<M>(), m, rec.*(f.member));
}

}  // namespace core::common::structure::detail

namespace core::common::structure {

template <Structured T>
Status Decoder::Decode(const value::Mapping& source, T* target) const {
  if (target == nullptr) return Fail(Error("decode must recive a ptr struct"));
  // Borrows the option from this decoder for the length of the call; nothing keeps the context
  // afterwards.
  const detail::Context c{option_.get()};
  const auto desc = StructureFields(For<T>{});
  // Starts as success, which is also the result for a record without fields. The && fold then
  // assigns it field by field in table order and stops at the first failure, leaving earlier
  // fields written.
  Status st;
  // (void): a record of one field folds to a lone expression.
  std::apply([&](const auto&... f) { (void)(static_cast<bool>(st = detail::topField(c, source, *target, f)) && ...); },
             desc.fields);
  return st;
}

template <Structured T>
Status Decoder::Decode(const value::Value& source, T* target) const {
  // Tested here as well, so a null target is reported ahead of a source that is not a mapping.
  if (target == nullptr) return Fail(Error("decode must recive a ptr struct"));
  const value::Mapping* m = source.IfMapping();
  // There is no key path at the root, so the message names the place as ''.
  if (!m) return Fail(detail::NotAMap("", source));
  return Decode(*m, target);
}

}  // namespace core::common::structure
