#include "core/common/value/value.hpp"

#include <ostream>

#include "core/common/value/number.hpp"
#include "core/common/value/yaml.hpp"

namespace core::common::value {

Mapping::Mapping(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) Set(e.first, e.second);
}

const Value* Mapping::Find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (const auto* s = k.IfString(); s && *s == key) return &v;
  }
  return nullptr;
}

Value* Mapping::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Mapping*>(this)->Find(key));
}

const Value* Mapping::FindKey(const Value& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Mapping::Set(Value key, Value v) {
  for (auto& [k, old] : entries_) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(v));
}

bool Mapping::Erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (const auto* s = it->first.IfString(); s && *s == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool operator==(const Mapping& a, const Mapping& b) { return a.entries_ == b.entries_; }

std::string Value::Text() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return AsBool() ? "true" : "false";
    case Kind::Int: return std::to_string(AsInt());
    case Kind::Uint: return std::to_string(AsUint());
    case Kind::Float: return FormatFloatYaml(AsFloat());
    case Kind::String: return AsString();
    case Kind::Sequence:
    case Kind::Mapping: return ToYamlText(*this, /*flow=*/true);
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const Value& v) { return out << ToYamlText(v, /*flow=*/true); }

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Uint: return "uint";
    case Value::Kind::Float: return "float";
    case Value::Kind::String: return "string";
    case Value::Kind::Sequence: return "list";
    case Value::Kind::Mapping: return "map";
  }
  return "invalid";
}

}  // namespace core::common::value
