// A generic document tree: what a YAML or JSON document holds, with typed scalars and
// mappings that keep document order. Option records, the configuration and rule sets are
// read from it; share links are converted into it.
//
//   auto doc = value::FromYamlText("port: 7890\nmode: rule\n");   // Result<Value>
//   if (const Value* p = doc->AsMapping().Find("port")) use(p->AsInt());
#pragma once

#include <cstdint>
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
// text match text keys only. Keys are unique: Set replaces an equal key in place.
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

  // Replaces the value of an equal key, or appends the pair at the end.
  void Set(Value key, Value v);
  // Removes the key; false when it was absent.
  bool Erase(std::string_view key);

  const std::vector<Entry>& Entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  friend class MappingBuilder;  // readers that have checked their keys append directly
  std::vector<Entry> entries_;
};

class Value {
 public:
  // Unsigned integers are only used for values above the signed 64-bit range, so equal
  // numbers always have one kind.
  enum class Kind { Null, Bool, Int, Uint, Float, String, Sequence, Mapping };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) {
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
