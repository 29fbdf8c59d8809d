/*
 * Turns each option record into a JSON object by walking its field table at compile time, and
 * judges two configurations equal by the text of that object. ToJSON goes through recordJSON and
 * putFields; putField either merges an embedded record into the same object or stores one value
 * through jsonValue, which returns to putFields for nested records. NewConfig serializes the
 * object once, so Equal compares ready strings.
 */
#include "core/listener/inbound/options.hpp"

#include <tuple>
#include <type_traits>

#include <boost/json.hpp>

namespace core::listener::inbound {

namespace json = boost::json;

namespace {

namespace structure = common::structure;

// Declared ahead because jsonValue and putFields reach each other.
template <class O>
void putFields(json::object& j, const O& o);

// The type picks the form: record, list or plain value. A string also has begin and value_type,
// hence its exclusion from the list case.
template <class V>
json::value jsonValue(const V& v) {
  if constexpr (structure::Structured<V>) {
    json::object o;
    putFields(o, v);
    return o;
  } else if constexpr (requires {
                         v.begin();
                         typename V::value_type;
                       } &&
                       !std::is_same_v<V, std::string>) {
    // A list as an array; an empty one as null, as an absent list is written.
    if (v.empty()) return nullptr;
    json::array a;
    for (const auto& e : v) a.push_back(jsonValue(e));
    return a;
  } else {
    return json::value(v);
  }
}

// The embedded record's keys land in j itself, so a base key such as the port sits beside the
// type's own keys, not in a nested object.
template <class O, class M>
void putField(json::object& j, const O& o, const structure::EmbedDesc<O, M>& f) {
  putFields(j, o.*(f.member));
}

template <class O, class M>
void putField(json::object& j, const O& o, const structure::FieldDesc<O, M>& f) {
  j[f.name] = jsonValue(o.*(f.member));
}

// Every field of the record's table, embedded records first where the table puts them.
template <class O>
void putFields(json::object& j, const O& o) {
  constexpr auto table = StructureFields(structure::For<O>{});
  std::apply([&](const auto&... f) { (putField(j, o, f), ...); }, table.fields);
}

template <class O>
json::object recordJSON(const O& o) {
  json::object j;
  putFields(j, o);
  return j;
}

}  // namespace

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(NameStr), adapter::inbound::WithSpecialRules(SpecialRules),
          adapter::inbound::WithSpecialProxy(SpecialProxy)};
}

json::object ToJSON(const HTTPOption& o) { return recordJSON(o); }
json::object ToJSON(const RedirOption& o) { return recordJSON(o); }
json::object ToJSON(const MixedOption& o) { return recordJSON(o); }
json::object ToJSON(const SocksOption& o) { return recordJSON(o); }
json::object ToJSON(const TProxyOption& o) { return recordJSON(o); }
json::object ToJSON(const ShadowSocksOption& o) { return recordJSON(o); }
json::object ToJSON(const VmessOption& o) { return recordJSON(o); }
json::object ToJSON(const TuicOption& o) { return recordJSON(o); }
json::object ToJSON(const TunOption& o) { return recordJSON(o); }
json::object ToJSON(const TunnelOption& o) { return recordJSON(o); }

std::shared_ptr<const Config> NewConfig(std::string type, std::string name, const json::object& j) {
  return std::make_shared<const Config>(std::move(type), std::move(name), json::serialize(j));
}

// A config of another class makes the cast null and counts as unequal. The name is not tested
// apart: the record overload of NewConfig takes it from a field that is also in the JSON.
bool Config::Equal(const constant::InboundConfig& other) const {
  const auto* o = dynamic_cast<const Config*>(&other);
  return o && o->type_ == type_ && o->json_ == json_;
}

}  // namespace core::listener::inbound
