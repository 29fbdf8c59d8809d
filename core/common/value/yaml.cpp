#include "core/common/value/yaml.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <yaml.h>

#include "core/common/format/format.hpp"
#include "core/common/value/hash.hpp"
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
  for (char c : s)
    if (!pred(c)) return false;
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
    if (v <= uint64_t{1} << 63)
      return Value(v == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v));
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

// What a node costs in the tree beyond its text: the value itself and its share of the
// collection or entry that holds it.
constexpr size_t kNodeBytes = sizeof(Value) * 2;

// The bytes a value takes in the tree, as the alias budget counts them.
size_t treeBytes(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
      return kNodeBytes + v.AsString().size();
    case Value::Kind::Sequence: {
      size_t n = kNodeBytes;
      for (const auto& e : v.AsSequence()) n += treeBytes(e);
      return n;
    }
    case Value::Kind::Mapping: {
      size_t n = kNodeBytes;
      for (const auto& [k, e] : v.AsMapping()) n += treeBytes(k) + treeBytes(e);
      return n;
    }
    default:
      return kNodeBytes;
  }
}

// Where an event stands: its 0-based line, -1 when unknown.
struct mark {
  int line = -1;
};

Error markedError(mark at, std::string_view what) {
  if (at.line < 0) return Errorf("yaml: %s", what);
  return Errorf("yaml: line %d: %s", at.line + 1, what);
}

// One libyaml event, released on every way out.
class event {
 public:
  event() = default;
  ~event() { yaml_event_delete(&e_); }
  event(const event&) = delete;
  event& operator=(const event&) = delete;
  yaml_event_t* get() { return &e_; }
  const yaml_event_t& operator*() const { return e_; }

 private:
  yaml_event_t e_{};
};

// Builds the value tree straight from libyaml's events: no library node tree is made, and
// the parser itself holds only a bounded window of the text, so reading takes about the
// tree's size. Aliases are expanded as they are met, within a budget in bytes (see
// kAliasBase); nesting is bounded by kMaxNesting.
class Builder {
 public:
  explicit Builder(size_t textBytes)
      : aliasAllowance_(std::min(kAliasCeiling, kAliasBase + kAliasFactor * textBytes)) {}

  Result<Value> Read(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return Fail(Error("yaml: out of memory"));
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    Status st = run(parser, text);
    yaml_parser_delete(&parser);
    if (!st) return Fail(st.error());
    return std::move(root_);
  }

 private:
  struct anchored {
    Value value;
    size_t bytes;
  };
  // A merge entry of a mapping: merged keys go where the "<<" stood.
  struct merge {
    size_t at;  // explicit entries written before it
    Value from;
  };
  struct frame {
    bool sequence;
    mark at;
    std::string anchor;
    Sequence seq;
    Mapping map;
    std::vector<int> lines;  // per map entry, the 1-based line of its key
    std::vector<merge> merges;
    bool haveKey = false;
    bool keyIsMerge = false;
    Value key;
    mark keyAt;
  };

  static mark markOf(const yaml_event_t& e) { return mark{static_cast<int>(e.start_mark.line)}; }
  static std::string text(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  }

  Status run(yaml_parser_t& parser, std::string_view doc) {
    for (;;) {
      event e;
      if (!yaml_parser_parse(&parser, e.get())) {
        const std::string problem = parser.problem ? parser.problem : "cannot read the document";
        // Bytes that are not text are reported by offset; the line is counted from it.
        mark at{static_cast<int>(parser.problem_mark.line)};
        if (parser.error == YAML_READER_ERROR) {
          const auto upTo = doc.substr(0, std::min(parser.problem_offset, doc.size()));
          at.line = static_cast<int>(std::count(upTo.begin(), upTo.end(), '\n'));
        }
        return Fail(markedError(at, problem));
      }
      const yaml_event_t& ev = *e;
      switch (ev.type) {
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          return {};  // the first document only
        case YAML_ALIAS_EVENT: {
          const std::string name = text(ev.data.alias.anchor);
          if (open_.contains(name)) return Fail(markedError(markOf(ev), "alias refers to an anchor that contains it"));
          auto it = anchors_.find(name);
          if (it == anchors_.end())
            return Fail(markedError(markOf(ev), Sprintf("unknown anchor '%s' referenced", name)));
          if (auto st = spend(it->second.bytes); !st) return st;
          if (auto st = complete(Value(it->second.value), markOf(ev), {}, false); !st) return st;
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& sc = ev.data.scalar;
          const std::string value(reinterpret_cast<const char*>(sc.value), sc.length);
          const std::string tag = text(sc.tag);
          const bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE;
          auto v = scalar(markOf(ev), tag, plain, value);
          if (!v) return Fail(v.error());
          const bool mergeKey = value == kMergeKey && ((plain && tag.empty()) || tag == kTagMerge);
          if (auto st = complete(std::move(*v), markOf(ev), text(sc.anchor), mergeKey); !st) return st;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (frames_.size() >= static_cast<size_t>(kMaxNesting)) {
            return Fail(markedError(markOf(ev), Sprintf("nesting deeper than %d levels", kMaxNesting)));
          }
          const bool sequence = ev.type == YAML_SEQUENCE_START_EVENT;
          std::string anchor = text(sequence ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
          if (!anchor.empty()) {
            // From here on the name means this collection; an alias to it inside is a cycle.
            anchors_.erase(anchor);
            open_.insert(anchor);
          }
          frames_.push_back(frame{.sequence = sequence, .at = markOf(ev), .anchor = std::move(anchor)});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          frame f = std::move(frames_.back());
          frames_.pop_back();
          if (!f.anchor.empty()) open_.erase(f.anchor);
          Value v = f.sequence ? Value(std::move(f.seq)) : Value(finishMapping(f));
          if (auto st = complete(std::move(v), f.at, f.anchor, false); !st) return st;
          break;
        }
        default:
          break;
      }
    }
  }

  Status spend(size_t bytes) {
    aliasBytes_ += bytes;
    if (aliasBytes_ > aliasAllowance_) {
      return Fail(
          Errorf("yaml: document contains excessive aliasing: its aliases expand past %d bytes", aliasAllowance_));
    }
    return {};
  }

  // Explicit keys win over merged ones wherever they stand; of merged keys the first wins.
  static Mapping finishMapping(frame& f) {
    if (f.merges.empty()) return std::move(f.map);
    const Mapping& explicitKeys = f.map;
    Mapping out;
    size_t next = 0;
    auto copyExplicit = [&](size_t upTo) {
      for (; next < upTo; ++next) {
        const auto& [k, v] = explicitKeys.Entries()[next];
        MappingBuilder::Append(out, k, v);
      }
    };
    auto mergeOne = [&](const Mapping& m) {
      for (const auto& [k, v] : m) {
        if (explicitKeys.IndexOf(k) == Mapping::npos && out.IndexOf(k) == Mapping::npos)
          MappingBuilder::Append(out, k, v);
      }
    };
    for (auto& m : f.merges) {
      copyExplicit(m.at);
      if (m.from.IsMapping()) {
        mergeOne(m.from.AsMapping());
      } else {
        for (const auto& e : m.from.AsSequence()) mergeOne(e.AsMapping());
      }
    }
    copyExplicit(explicitKeys.size());
    return out;
  }

  static bool allMappings(const Sequence& s) {
    for (const auto& v : s)
      if (!v.IsMapping()) return false;
    return true;
  }

  // A finished node: remembered under its anchor, then placed in the collection around it.
  Status complete(Value v, mark at, const std::string& anchor, bool mergeKey) {
    if (!anchor.empty()) {
      // The copy kept for later aliases counts against the budget as well, so nested
      // anchors cannot multiply the tree either.
      const size_t bytes = treeBytes(v);
      if (auto st = spend(bytes); !st) return st;
      anchors_.insert_or_assign(anchor, anchored{v, bytes});
    }
    if (frames_.empty()) {
      root_ = std::move(v);
      return {};
    }
    frame& f = frames_.back();
    if (f.sequence) {
      f.seq.push_back(std::move(v));
      return {};
    }
    if (!f.haveKey) {
      f.haveKey = true;
      f.keyIsMerge = mergeKey;
      f.key = std::move(v);
      f.keyAt = at;
      return {};
    }
    f.haveKey = false;
    if (f.keyIsMerge) {
      if (!v.IsMapping() && !(v.IsSequence() && allMappings(v.AsSequence()))) {
        return Fail(markedError(f.keyAt, "map merge requires map or sequence of maps as the value"));
      }
      f.merges.push_back(merge{f.map.size(), std::move(v)});
      return {};
    }
    if (const size_t i = f.map.IndexOf(f.key); i != Mapping::npos) {
      return Fail(markedError(f.keyAt, Sprintf("mapping key %q already defined at line %d", f.key.Text(), f.lines[i])));
    }
    f.lines.push_back(f.keyAt.line + 1);
    MappingBuilder::Append(f.map, std::move(f.key), std::move(v));
    f.key = Value();
    return {};
  }

  static Result<Value> scalar(mark at, const std::string& tag, bool plain, const std::string& text) {
    if (tag.empty()) return plain ? ResolvePlainScalar(text) : Value(text);
    if (tag == "!" || tag == kTagStr) return Value(text);
    // An explicit core tag must hold a value of its kind.
    auto typed = [&](std::string_view tagName, bool ok, Value v) -> Result<Value> {
      if (ok) return v;
      return Fail(markedError(at, Sprintf("cannot decode !!%s `%s`", tagName, text)));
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
    return plain ? ResolvePlainScalar(text) : Value(text);
  }

  const size_t aliasAllowance_;
  size_t aliasBytes_ = 0;
  std::vector<frame> frames_;
  std::unordered_map<std::string, anchored, KeyedStringHash, std::equal_to<>> anchors_;
  std::unordered_set<std::string, KeyedStringHash, std::equal_to<>> open_;  // anchors of the collections being read now
  Value root_;
};

// Whether the text, untagged and plain, reads back as this text: not as another kind, and not
// as the merge key (a key "<<" written plain would merge its value).
bool readsBackAsText(const std::string& s) { return s != kMergeKey && ResolvePlainScalar(s).IsString(); }

YAML::Node toNode(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return YAML::Node(YAML::NodeType::Null);
    case Value::Kind::Bool:
      return YAML::Node(v.AsBool());
    case Value::Kind::Int:
      return YAML::Node(v.AsInt());
    case Value::Kind::Uint:
      return YAML::Node(v.AsUint());
    case Value::Kind::Float:
      return YAML::Node(FormatFloatYaml(v.AsFloat()));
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
    case Value::Kind::Null:
      out << YAML::Null;
      return;
    case Value::Kind::Bool:
      out << v.AsBool();
      return;
    case Value::Kind::Int:
      out << v.AsInt();
      return;
    case Value::Kind::Uint:
      out << v.AsUint();
      return;
    case Value::Kind::Float:
      out << FormatFloatYaml(v.AsFloat());
      return;
    case Value::Kind::String:
      // The emitter leaves a carriage return raw in a plain scalar, where the reader takes it
      // for a line break; quoted, it is written as an escape. A DEL byte it leaves raw even
      // when quoted, and the reader refuses that: escaped output writes it as "\x7f".
      if (v.AsString().find('\x7f') != std::string::npos) out << YAML::EscapeNonAscii;
      if (!readsBackAsText(v.AsString()) || v.AsString().find_first_of("\r\x7f") != std::string::npos) {
        out << YAML::DoubleQuoted;
      }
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
  YAML::Emitter out;
  out << node;
  if (!out.good()) return Fail(Errorf("yaml: %s", out.GetLastError()));
  return FromYamlText(out.c_str());
}

Result<Value> FromYamlText(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) {
    return Fail(Errorf("yaml: document of %d bytes is larger than the %d MiB a document may be", text.size(),
                       kMaxDocumentBytes >> 20));
  }
  return Builder(text.size()).Read(text);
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
