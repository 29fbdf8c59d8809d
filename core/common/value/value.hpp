// A generic document tree: what a YAML or JSON document holds, with typed scalars and
// mappings that keep document order. Option records, the configuration and rule sets are
// read from it; share links are converted into it.
//
//   auto doc = value::FromYamlText("port: 7890\nmode: rule\n");   // Result<Value>
//   if (const Value* p = doc->AsMapping().Find("port")) use(p->AsInt());
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace core::common::value {

class Value;
using Sequence = std::vector<Value>;
class MappingBuilder;

// An ordered mapping. Keys are values too (YAML allows any scalar as a key); look-ups by
// text match text keys only. Keys are unique: Set replaces an equal key in place. Past a
// handful of entries a hash index beside the entries answers look-ups in constant time, so
// a mapping of n keys builds in O(n) while keeping document order.
class Mapping {
 public:
  using Entry = std::pair<Value, Value>;

  Mapping() = default;
  Mapping(std::initializer_list<Entry> entries);

  // The value of the text key, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // The value of a key of any kind, or nullptr.
  const Value* FindKey(const Value& key) const;
  // The position in Entries() of a key of any kind, or npos.
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t IndexOf(const Value& key) const;

  // Replaces the value of an equal key, or appends the pair at the end.
  void Set(Value key, Value v);
  // Removes the key (the index is rebuilt: O(n)); false when it was absent.
  bool Erase(std::string_view key);

  const std::vector<Entry>& Entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  friend class MappingBuilder;  // readers that have checked their keys append directly

  // Mappings this small are searched entry by entry; larger ones get the index.
  static constexpr size_t kLinearMax = 8;

  // The position of the entry whose key equals key (hash h), or npos.
  size_t locate(const Value& key, size_t h) const;
  size_t locateText(std::string_view key, size_t h) const;
  // Appends a pair whose key is known to be absent.
  void append(Value key, Value v, size_t h);
  void reindex();

  // One pointer wide, so a mapping (and every value) stays small; the slot count is kept
  // in front of the slots.
  class slotTable {
   public:
    slotTable() = default;
    slotTable(const slotTable& o) { copyFrom(o); }
    slotTable& operator=(const slotTable& o) {
      if (this != &o) copyFrom(o);
      return *this;
    }
    slotTable(slotTable&&) noexcept = default;
    slotTable& operator=(slotTable&&) noexcept = default;

    bool empty() const { return !p_; }
    size_t size() const { return p_ ? p_[0] : 0; }
    uint32_t& operator[](size_t i) { return p_[i + 1]; }
    uint32_t operator[](size_t i) const { return p_[i + 1]; }
    void clear() { p_.reset(); }
    // n empty slots.
    void assign(size_t n) {
      p_ = std::make_unique<uint32_t[]>(n + 1);
      p_[0] = static_cast<uint32_t>(n);
    }

   private:
    void copyFrom(const slotTable& o) {
      if (o.empty()) return clear();
      assign(o.size());
      std::copy(o.p_.get(), o.p_.get() + o.size() + 1, p_.get());
    }
    std::unique_ptr<uint32_t[]> p_;
  };

  std::vector<Entry> entries_;
  // Open addressing over entries_: each slot holds a position + 1, 0 is empty. Empty while
  // the mapping has at most kLinearMax entries; otherwise at most half full.
  slotTable index_;
};

// A hash of the value consistent with ==: equal values hash alike (0.0 and -0.0 too). It is
// keyed per process (see hash.hpp), so outside text cannot choose keys that collide.
size_t HashValue(const Value& v);
size_t HashText(std::string_view s);

class Value {
 public:
  // Unsigned integers are only used for values above the signed 64-bit range, so equal
  // numbers always have one kind.
  enum class Kind { Null, Bool, Int, Uint, Float, String, Sequence, Mapping };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) {
    if (static_cast<uint64_t>(u) <= static_cast<uint64_t>(INT64_MAX)) {
      v_ = static_cast<int64_t>(u);
    } else {
      v_ = static_cast<uint64_t>(u);
    }
  }
  Value(double f) : v_(f) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Sequence s) : v_(std::move(s)) {}
  Value(Mapping m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsInt() const { return kind() == Kind::Int; }
  bool IsUint() const { return kind() == Kind::Uint; }
  bool IsFloat() const { return kind() == Kind::Float; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsSequence() const { return kind() == Kind::Sequence; }
  bool IsMapping() const { return kind() == Kind::Mapping; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Sequence& AsSequence() const { return std::get<Sequence>(v_); }
  Sequence& AsSequence() { return std::get<Sequence>(v_); }
  const Mapping& AsMapping() const { return std::get<Mapping>(v_); }
  Mapping& AsMapping() { return std::get<Mapping>(v_); }

  // The text of a string, or nullptr for any other kind.
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }
  const Mapping* IfMapping() const { return std::get_if<Mapping>(&v_); }
  const Sequence* IfSequence() const { return std::get_if<Sequence>(&v_); }

  // A scalar as plain text ("true", "443", "1.5", the string itself); collections and
  // null give their YAML flow form.
  std::string Text() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Sequence, Mapping> v_;
};

// Prints the value in YAML flow form (texts that read as other kinds quoted).
std::ostream& operator<<(std::ostream& out, const Value& v);

// "null", "bool", "int", "uint", "float", "string", "list", "map".
std::string_view KindName(Value::Kind kind);

}  // namespace core::common::value
