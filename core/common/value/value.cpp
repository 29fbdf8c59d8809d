/*
 * Implements the document tree's mapping look-ups, hashing and text output. A mapping keeps its
 * pairs in a vector in document order; past eight entries, an open-addressed table of positions is
 * kept beside it. Set looks for the key first and appends when it is absent, and both find and
 * append probe from the same hash, so hashing must agree with equality. Whatever shifts positions
 * has to rebuild the table.
 */
#include "core/common/value/value.hpp"

#include <cstring>
#include <ostream>

#include "core/common/value/hash.hpp"
#include "core/common/value/number.hpp"
#include "core/common/value/yaml.hpp"

namespace core::common::value {

namespace {

// A scalar's hash: its kind and its bytes, keyed.
template <class T>
size_t scalarHash(Value::Kind kind, T v) {
  // Packed by hand so that no padding bytes enter the hash. The kind byte separates values with
  // equal bit patterns, such as the integer 0 and the float 0.0, which also compare unequal.
  char bytes[1 + sizeof(T)];
  bytes[0] = static_cast<char>(kind);
  std::memcpy(bytes + 1, &v, sizeof(T));
  return KeyedHash(std::string_view(bytes, sizeof(bytes)));
}

// Collections combine their members' keyed hashes.
size_t combine(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }

}  // namespace

size_t HashText(std::string_view s) { return KeyedHash(s); }

size_t HashValue(const Value& v) {
  const auto kind = v.kind();
  switch (kind) {
    case Value::Kind::Null:
      return scalarHash(kind, 0);
    case Value::Kind::Bool:
      return scalarHash(kind, v.AsBool());
    case Value::Kind::Int:
      return scalarHash(kind, v.AsInt());
    case Value::Kind::Uint:
      return scalarHash(kind, v.AsUint());
    case Value::Kind::Float: {
      const double f = v.AsFloat();
      return scalarHash(kind, f == 0 ? 0.0 : f);
    }
    case Value::Kind::String:
      // Hashed without a kind byte, so Find can hash a string_view directly and reach the same
      // slot as Set did with a Value.
      return HashText(v.AsString());
    case Value::Kind::Sequence: {
      size_t h = static_cast<size_t>(kind);
      for (const auto& e : v.AsSequence()) h = combine(h, HashValue(e));
      return h;
    }
    case Value::Kind::Mapping: {
      // Order counts here, as it does in ==, which compares the entries one after another.
      size_t h = static_cast<size_t>(kind);
      for (const auto& [k, e] : v.AsMapping()) h = combine(combine(h, HashValue(k)), HashValue(e));
      return h;
    }
  }
  return 0;
}

Mapping::Mapping(std::initializer_list<Entry> entries) {
  // Goes through Set, so a repeated key keeps its first position and takes the last value.
  for (const auto& e : entries) Set(e.first, e.second);
}

size_t Mapping::locate(const Value& key, size_t h) const {
  // Without an index, h is ignored, which is why callers may pass 0.
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return npos;
  }
  const size_t mask = index_.size() - 1;
  // Linear probing that wraps through the mask, as the slot count is a power of two. It ends
  // because the table is at most half full, so an empty slot is always met.
  for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = index_[slot];
    if (at == 0) return npos;
    if (entries_[at - 1].first == key) return at - 1;
  }
}

size_t Mapping::locateText(std::string_view key, size_t h) const {
  auto isKey = [&](const Value& k) {
    const auto* s = k.IfString();
    // A key of another kind never matches: the text "1" does not find the integer key 1.
    return s && *s == key;
  };
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (isKey(entries_[i].first)) return i;
    }
    return npos;
  }
  const size_t mask = index_.size() - 1;
  for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = index_[slot];
    if (at == 0) return npos;
    if (isKey(entries_[at - 1].first)) return at - 1;
  }
}

void Mapping::reindex() {
  index_.clear();
  if (entries_.size() <= kLinearMax) return;
  // Doubles until at least half the slots stay free: 9 entries get 32 slots, since 16 is less than
  // 18, and 17 entries get 64.
  size_t cap = 16;
  while (cap < entries_.size() * 2) cap *= 2;
  index_.assign(cap);
  const size_t mask = cap - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t slot = HashValue(entries_[i].first) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<uint32_t>(i + 1);
  }
}

void Mapping::append(Value key, Value v, size_t h) {
  entries_.emplace_back(std::move(key), std::move(v));
  if (entries_.size() <= kLinearMax) return;
  // The new pair is already in entries_, so reindex places it too and this path must not insert it
  // again. With 32 slots, the 17th entry triggers the rebuild.
  if (index_.empty() || entries_.size() * 2 > index_.size()) {
    reindex();
    return;
  }
  const size_t mask = index_.size() - 1;
  size_t slot = h & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  // The size after the append is the new position plus one, the form in which slots store
  // positions.
  index_[slot] = static_cast<uint32_t>(entries_.size());
}

const Value* Mapping::Find(std::string_view key) const {
  const size_t i = locateText(key, index_.empty() ? 0 : HashText(key));
  // The pointer refers into entries_, so a later append or Erase may invalidate it.
  return i == npos ? nullptr : &entries_[i].second;
}

Value* Mapping::Find(std::string_view key) { return const_cast<Value*>(static_cast<const Mapping*>(this)->Find(key)); }

const Value* Mapping::FindKey(const Value& key) const {
  const size_t i = IndexOf(key);
  return i == npos ? nullptr : &entries_[i].second;
}

size_t Mapping::IndexOf(const Value& key) const { return locate(key, index_.empty() ? 0 : HashValue(key)); }

void Mapping::Set(Value key, Value v) {
  // Below eight entries there is no index before or after this call, so the hash is not worth
  // computing.
  const size_t h = entries_.size() < kLinearMax ? 0 : HashValue(key);
  if (const size_t i = locate(key, h); i != npos) {
    // The key and its position stay, so the index remains valid.
    entries_[i].second = std::move(v);
    return;
  }
  append(std::move(key), std::move(v), h);
}

bool Mapping::Erase(std::string_view key) {
  const size_t i = locateText(key, index_.empty() ? 0 : HashText(key));
  if (i == npos) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // Erasing moves each later entry down by one, making stored positions stale; at eight entries or
  // fewer, the rebuild just drops the table.
  reindex();
  return true;
}

// The index is left out, since it follows from the entries. The same pairs in another order
// compare unequal.
bool operator==(const Mapping& a, const Mapping& b) { return a.entries_ == b.entries_; }

std::string Value::Text() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return AsBool() ? "true" : "false";
    case Kind::Int:
      return std::to_string(AsInt());
    case Kind::Uint:
      return std::to_string(AsUint());
    case Kind::Float:
      return FormatFloatYaml(AsFloat());
    case Kind::String:
      return AsString();
    case Kind::Sequence:
    case Kind::Mapping:
      return ToYamlText(*this, /*flow=*/true);
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const Value& v) { return out << ToYamlText(v, /*flow=*/true); }

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Uint:
      return "uint";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Sequence:
      return "list";
    case Value::Kind::Mapping:
      return "map";
  }
  return "invalid";
}

}  // namespace core::common::value
