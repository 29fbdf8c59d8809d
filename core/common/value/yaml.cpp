#include "core/common/value/yaml.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/value/number.hpp"

namespace core::common::value {

// Appends keys the reader has already found unique, without a linear search per key.
class MappingBuilder {
 public:
  static void Append(Mapping& m, Value key, Value v) {
    const size_t h = m.entries_.size() < Mapping::kLinearMax ? 0 : HashValue(key);
    m.append(std::move(key), std::move(v), h);
  }
};

namespace {

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagMerge = "tag:yaml.org,2002:merge";
constexpr std::string_view kMergeKey = "<<";

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) if (!pred(c)) return false;
  return true;
}
bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isOct(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( \.[0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDec(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDec(s[i])) ++i, ++fracDigits;
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDec(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// Integers of the core schema: decimal, 0x hexadecimal and 0o octal, each with an optional
// sign. Beyond 64 bits a decimal reads as a float and a prefixed form as text.
std::optional<Value> coreInt(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 0;
  std::string_view digits;
  if (body.size() > 2 && body[0] == '0' && body[1] == 'x' && allOf(body.substr(2), isHex)) {
    base = 16, digits = body.substr(2);
  } else if (body.size() > 2 && body[0] == '0' && body[1] == 'o' && allOf(body.substr(2), isOct)) {
    base = 8, digits = body.substr(2);
  } else if (allOf(body, isDec)) {
    base = 10, digits = body;
  } else {
    return std::nullopt;
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(isDec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    if (v > (std::numeric_limits<uint64_t>::max() - d) / static_cast<uint64_t>(base)) {
      overflow = true;
      break;
    }
    v = v * static_cast<uint64_t>(base) + d;
  }
  if (!overflow) {
    if (!negative) return Value(v);
    if (v <= uint64_t{1} << 63) return Value(v == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v));
  }
  if (base == 10) {
    auto f = ParseFloat(s, 64);
    if (f) return Value(*f);
  }
  return Value(std::string(s));
}

std::optional<Value> coreFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return Value(negative ? -inf : inf);
  }
  if (!isCoreFloat(s)) return std::nullopt;
  auto f = ParseFloat(s, 64);
  if (!f) {
    // Beyond the double range: the nearest value is zero for a negative exponent or an
    // all-zero integer part, an infinity otherwise.
    const auto e = body.find_first_of("eE");
    const bool tiny = (e != std::string_view::npos && body.substr(e + 1).starts_with('-')) ||
                      body.substr(0, std::min(e, body.find('.'))).find_first_not_of('0') == std::string_view::npos;
    const double inf = std::numeric_limits<double>::infinity();
    return Value(tiny ? (negative ? -0.0 : 0.0) : (negative ? -inf : inf));
  }
  return Value(*f);
}

Error yamlError(const YAML::Mark& mark, std::string_view what) {
  if (mark.is_null()) return Errorf("yaml: %s", what);
  return Errorf("yaml: line %d: %s", mark.line + 1, what);
}

// The alias budget: expanding anchors must not turn a small document into a huge tree.
constexpr size_t kAliasAllowance = 100000;
constexpr size_t kAliasFactor = 10;
constexpr int kMaxDepth = 1000;

class Reader {
 public:
  Result<Value> Read(const YAML::Node& node) { return read(node, 0, false); }

 private:
  size_t distinct_ = 0;
  size_t expanded_ = 0;
  std::unordered_map<size_t, bool> seen_;  // start offsets of the collections already read
  std::vector<YAML::Node> open_;            // the collections being read now, outermost first

  Status count(bool viaAlias) {
    if (!viaAlias) {
      ++distinct_;
      return {};
    }
    ++expanded_;
    if (expanded_ > kAliasAllowance + kAliasFactor * distinct_) {
      return Fail(Error("yaml: document contains excessive aliasing"));
    }
    return {};
  }

  Result<Value> read(const YAML::Node& node, int depth, bool viaAlias) {
    if (depth > kMaxDepth) return Fail(yamlError(node.Mark(), "exceeded max depth"));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (auto s = count(viaAlias); !s) return Fail(s.error());
        return Value();
      case YAML::NodeType::Scalar: {
        if (auto s = count(viaAlias); !s) return Fail(s.error());
        return scalar(node);
      }
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map: break;
    }
    // A collection met a second time at the same place is an alias of the first.
    const YAML::Mark mark = node.Mark();
    if (!mark.is_null() && !viaAlias) {
      viaAlias = !seen_.emplace(static_cast<size_t>(mark.pos), true).second;
    }
    if (auto s = count(viaAlias); !s) return Fail(s.error());
    // An alias inside its own anchor would make the tree endless.
    for (const auto& outer : open_) {
      if (outer.is(node)) return Fail(yamlError(mark, "alias refers to an anchor that contains it"));
    }
    open_.push_back(node);
    auto v = collection(node, depth, viaAlias);
    open_.pop_back();
    return v;
  }

  Result<Value> collection(const YAML::Node& node, int depth, bool viaAlias) {
    if (node.IsSequence()) {
      Sequence seq;
      seq.reserve(node.size());
      for (const auto& child : node) {
        auto v = read(child, depth + 1, viaAlias);
        if (!v) return v;
        seq.push_back(std::move(*v));
      }
      return Value(std::move(seq));
    }
    return mapping(node, depth, viaAlias);
  }

  static bool isMergeKey(const YAML::Node& key) {
    if (!key.IsScalar() || key.Scalar() != kMergeKey) return false;
    return key.Tag() == "?" || key.Tag() == kTagMerge;
  }

  static std::string keyIdentity(const Value& k) {
    return std::to_string(static_cast<int>(k.kind())) + ":" + k.Text();
  }

  Result<Value> mapping(const YAML::Node& node, int depth, bool viaAlias) {
    // Explicit keys first: they win over merged ones wherever they stand.
    struct Item {
      Value key;
      Value value;
      bool merge;
    };
    std::vector<Item> items;
    std::unordered_map<std::string, int> lines;  // explicit key -> 1-based line
    for (const auto& entry : node) {
      const bool merge = isMergeKey(entry.first);
      auto k = read(entry.first, depth + 1, viaAlias);
      if (!k) return k;
      auto v = read(entry.second, depth + 1, viaAlias);
      if (!v) return v;
      if (!merge) {
        const int line = entry.first.Mark().is_null() ? 0 : entry.first.Mark().line + 1;
        auto [it, fresh] = lines.emplace(keyIdentity(*k), line);
        if (!fresh) {
          return Fail(yamlError(entry.first.Mark(),
                                Sprintf("mapping key %q already defined at line %d", k->Text(), it->second)));
        }
      } else if (!v->IsMapping() && !(v->IsSequence() && allMappings(v->AsSequence()))) {
        return Fail(yamlError(entry.first.Mark(), "map merge requires map or sequence of maps as the value"));
      }
      items.push_back({std::move(*k), std::move(*v), merge});
    }
    Mapping out;
    std::unordered_map<std::string, bool> taken;
    auto add = [&](const Value& k, const Value& v) {
      if (taken.emplace(keyIdentity(k), true).second) MappingBuilder::Append(out, k, v);
    };
    for (auto& item : items) {
      if (!item.merge) {
        taken.emplace(keyIdentity(item.key), true);
        MappingBuilder::Append(out, std::move(item.key), std::move(item.value));
        continue;
      }
      auto mergeOne = [&](const Mapping& m) {
        for (const auto& [k, v] : m) {
          if (lines.count(keyIdentity(k)) == 0) add(k, v);
        }
      };
      if (item.value.IsMapping()) {
        mergeOne(item.value.AsMapping());
      } else {
        for (const auto& m : item.value.AsSequence()) mergeOne(m.AsMapping());
      }
    }
    return Value(std::move(out));
  }

  static bool allMappings(const Sequence& s) {
    for (const auto& v : s) if (!v.IsMapping()) return false;
    return true;
  }

  static Result<Value> scalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    const std::string& tag = node.Tag();
    if (tag == "?" || tag.empty()) return ResolvePlainScalar(text);
    if (tag == "!" || tag == kTagStr) return Value(text);
    // An explicit core tag must hold a value of its kind.
    auto typed = [&](std::string_view tagName, bool ok, Value v) -> Result<Value> {
      if (ok) return v;
      return Fail(yamlError(node.Mark(), Sprintf("cannot decode !!%s `%s`", tagName, text)));
    };
    if (tag == kTagInt) {
      auto v = coreInt(text);
      return typed("int", v && (v->IsInt() || v->IsUint()), v.value_or(Value()));
    }
    if (tag == kTagFloat) {
      auto v = coreFloat(text);
      if (!v) v = coreInt(text);
      if (v && v->IsInt()) v = Value(static_cast<double>(v->AsInt()));
      if (v && v->IsUint()) v = Value(static_cast<double>(v->AsUint()));
      return typed("float", v && v->IsFloat(), v.value_or(Value()));
    }
    if (tag == kTagBool) {
      Value v = ResolvePlainScalar(text);
      return typed("bool", v.IsBool(), v);
    }
    if (tag == kTagNull) {
      Value v = ResolvePlainScalar(text);
      return typed("null", v.IsNull(), v);
    }
    // Other tags (binary, timestamp, local tags) keep the text as written... unless plain.
    return ResolvePlainScalar(text);
  }
};

// Whether the text, untagged and plain, reads back as this text: not as another kind, and not
// as the merge key (a key "<<" written plain would merge its value).
bool readsBackAsText(const std::string& s) { return s != kMergeKey && ResolvePlainScalar(s).IsString(); }

YAML::Node toNode(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return YAML::Node(YAML::NodeType::Null);
    case Value::Kind::Bool: return YAML::Node(v.AsBool());
    case Value::Kind::Int: return YAML::Node(v.AsInt());
    case Value::Kind::Uint: return YAML::Node(v.AsUint());
    case Value::Kind::Float: return YAML::Node(FormatFloatYaml(v.AsFloat()));
    case Value::Kind::String: {
      YAML::Node n(v.AsString());
      if (!readsBackAsText(v.AsString())) n.SetTag(std::string(kTagStr));
      return n;
    }
    case Value::Kind::Sequence: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& e : v.AsSequence()) n.push_back(toNode(e));
      return n;
    }
    case Value::Kind::Mapping: {
      YAML::Node n(YAML::NodeType::Map);
      for (const auto& [k, e] : v.AsMapping()) n.force_insert(toNode(k), toNode(e));
      return n;
    }
  }
  return {};
}

void emit(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out << YAML::Null; return;
    case Value::Kind::Bool: out << v.AsBool(); return;
    case Value::Kind::Int: out << v.AsInt(); return;
    case Value::Kind::Uint: out << v.AsUint(); return;
    case Value::Kind::Float: out << FormatFloatYaml(v.AsFloat()); return;
    case Value::Kind::String:
      // The emitter leaves a carriage return raw in a plain scalar, where the reader takes it
      // for a line break; quoted, it is written as an escape.
      if (!readsBackAsText(v.AsString()) || v.AsString().find('\r') != std::string::npos) out << YAML::DoubleQuoted;
      out << v.AsString();
      return;
    case Value::Kind::Sequence:
      out << YAML::BeginSeq;
      for (const auto& e : v.AsSequence()) emit(out, e);
      out << YAML::EndSeq;
      return;
    case Value::Kind::Mapping:
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.AsMapping()) {
        out << YAML::Key;
        emit(out, k);
        out << YAML::Value;
        emit(out, e);
      }
      out << YAML::EndMap;
      return;
  }
}

}  // namespace

Value ResolvePlainScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  const char c = s[0];
  if (isDec(c) || c == '+' || c == '-' || c == '.') {
    if (auto i = coreInt(s)) return *i;
    if (auto f = coreFloat(s)) return *f;
  }
  return Value(std::string(s));
}

Result<Value> FromYaml(const YAML::Node& node) {
  try {
    return Reader().Read(node);
  } catch (const YAML::Exception& e) {
    return Fail(yamlError(e.mark, e.msg));
  }
}

Result<Value> FromYamlText(std::string_view text) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(yamlError(e.mark, e.msg));
  }
  return FromYaml(node);
}

YAML::Node ToYaml(const Value& v) { return toNode(v); }

std::string ToYamlText(const Value& v, bool flow) {
  YAML::Emitter out;
  if (flow) {
    out << YAML::Flow;
  }
  emit(out, v);
  return out.c_str();
}

}  // namespace core::common::value
