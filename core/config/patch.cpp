/*
 * Decodes a PATCH body into a GeneralPatch without touching any running setting.
 * DecodeGeneralPatch walks the general field table and passes each patchable key that is present
 * to patchField, which picks the JSONFields reader by the member's type; section objects go
 * through patchSection with a JSONFields of their own. Readers return nullopt both for an absent
 * key and for a bad value, so only the ok flag tells the two apart. Once it is down the walks skip
 * the remaining keys and the whole body is refused.
 */
#include "core/config/patch.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/config/fields.hpp"

namespace core::config {

namespace json = boost::json;

// The pointer refers into the body, which has to outlive it. A key holding JSON null is still
// found, so it counts as present.
const json::value* JSONFields::find(std::string_view key) const {
  auto it = o_.find(key);
  return it == o_.end() ? nullptr : &it->value();
}

std::optional<int64_t> JSONFields::integer(std::string_view key) {
  const json::value* v = find(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  // Boost.JSON may hold an integer as unsigned; it is taken up to INT64_MAX, so
  // 9223372036854775808 is refused. A double such as 7890.0 matches neither branch and is refused
  // too.
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->as_uint64());
  ok_ = false;
  return std::nullopt;
}

std::optional<uint32_t> JSONFields::u32(std::string_view key) {
  auto v = integer(key);
  // Both -1 and 4294967296 lower the flag here, before the cast could wrap them into range.
  if (v && (*v < 0 || *v > UINT32_MAX)) ok_ = false;
  if (!v || !ok_) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<bool> JSONFields::boolean(std::string_view key) {
  const json::value* v = find(key);
  if (!v) return std::nullopt;
  if (v->is_bool()) return v->as_bool();
  ok_ = false;
  return std::nullopt;
}

std::optional<std::string> JSONFields::text(std::string_view key) {
  const json::value* v = find(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return std::string(v->as_string());
  ok_ = false;
  return std::nullopt;
}

template <class T, class Read>
std::optional<std::vector<T>> JSONFields::list(std::string_view key, Read read) {
  const json::value* v = find(key);
  if (!v) return std::nullopt;
  // Null means an empty list, not an absent key: it clears the member, while leaving the key out
  // keeps it.
  if (v->is_null()) return std::vector<T>{};
  if (!v->is_array()) {
    ok_ = false;
    return std::nullopt;
  }
  std::vector<T> out;
  for (const auto& e : v->as_array()) {
    auto item = read(e);
    // One bad element refuses the whole list; no shortened list is returned.
    if (!item) {
      ok_ = false;
      return std::nullopt;
    }
    out.push_back(std::move(*item));
  }
  return out;
}

std::optional<std::vector<std::string>> JSONFields::texts(std::string_view key) {
  return list<std::string>(key, [](const json::value& e) -> std::optional<std::string> {
    if (!e.is_string()) return std::nullopt;
    return std::string(e.as_string());
  });
}

std::optional<std::vector<listener::config::ListenPrefix>> JSONFields::prefixes(std::string_view key) {
  return list<listener::config::ListenPrefix>(
      key, [](const json::value& e) -> std::optional<listener::config::ListenPrefix> {
        auto p = listener::config::ListenPrefixFromJSON(e);
        if (!p) return std::nullopt;
        return *p;
      });
}

template <class N>
std::optional<std::vector<N>> JSONFields::numbers(std::string_view key) {
  return list<N>(key, [](const json::value& e) -> std::optional<N> {
    int64_t v = 0;
    if (e.is_int64()) {
      v = e.as_int64();
    } else if (e.is_uint64() && e.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      v = static_cast<int64_t>(e.as_uint64());
    } else {
      return std::nullopt;
    }
    // Both limits are compared as int64_t, so N must be a type whose range fits in it. With
    // uint16_t, 65535 passes and 65536 does not.
    if (v < static_cast<int64_t>(std::numeric_limits<N>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<N>::max())) {
      return std::nullopt;
    }
    return static_cast<N>(v);
  });
}

// Null stands for an absent key as well as a wrong type; the pointer refers into the body.
const json::object* JSONFields::object(std::string_view key) {
  const json::value* v = find(key);
  if (!v) return nullptr;
  if (v->is_object()) return &v->as_object();
  ok_ = false;
  return nullptr;
}

namespace {

// One field by its controller key, as its member's kind; a name that is none of an
// enumeration's names (routing mode, log level, TUN stack) marks the body bad.
template <class T>
void patchField(JSONFields& f, std::string_view key, T& out) {
  // The order of the branches matters: is_integral_v also holds for bool and uint32_t, so they
  // come first to get their own checks. In each branch an absent key leaves out as it was, which
  // is how a section keeps its last applied values.
  if constexpr (std::is_same_v<T, bool>) {
    if (auto v = f.boolean(key)) out = *v;
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    if (auto v = f.u32(key)) out = *v;
  } else if constexpr (std::is_integral_v<T>) {
    if (auto v = f.integer(key)) out = *v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto v = f.text(key)) out = *v;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (auto v = f.texts(key)) out = *v;
  } else if constexpr (std::is_same_v<T, std::vector<listener::config::ListenPrefix>>) {
    if (auto v = f.prefixes(key)) out = *v;
  } else if constexpr (requires { T::Lookup(std::string_view{}); }) {
    if (auto v = f.text(key)) {
      if (auto e = T::Lookup(*v)) {
        out = T(*e);
      } else {
        // The value was a proper string, so text() left the flag up; the unknown name has to lower
        // it here.
        f.invalid();
      }
    }
  } else {
    if (auto v = f.numbers<typename T::value_type>(key)) out = *v;
  }
}

// A section object laid over the last applied settings of that section: the keys of its table
// that PATCH may set; a body without "enable" turns the section off.
template <class Record, class Walk>
bool patchFields(const json::object& o, Record& r, Walk walk) {
  JSONFields f(o);
  // Cleared before the walk, so that an "enable" key in the body can still set it.
  r.Enable = false;
  walk(r, [&](const FieldKeys& k, auto& member) {
    if (k.patched && f.ok()) patchField(f, k.api, member);
  });
  return f.ok();
}

// These overloads also decide what counts as a section: DecodeGeneralPatch tests whether a
// patchSection exists for the member's type.
bool patchSection(const json::object& o, listener::config::Tun& t) {
  return patchFields(o, t, [](listener::config::Tun& r, auto f) { TunFields(r, f); });
}

bool patchSection(const json::object& o, listener::config::TuicServer& t) {
  return patchFields(o, t, [](listener::config::TuicServer& r, auto f) { TuicServerFields(r, f); });
}

}  // namespace

std::optional<GeneralPatch> DecodeGeneralPatch(const json::value& body, const listener::config::Tun& lastTun,
                                               const listener::config::TuicServer& lastTuic) {
  if (!body.is_object()) return std::nullopt;
  JSONFields f(body.as_object());
  GeneralPatch p;
  GeneralFields(p, [&](const FieldKeys& k, auto& member) {
    using T = typename std::decay_t<decltype(member)>::value_type;
    // Without the has() test an absent key would reach the code below and set the member to a
    // default value.
    if (!k.patched || !f.ok() || !f.has(k.api)) return;
    if constexpr (requires(T & t) { patchSection(json::object{}, t); }) {
      const json::object* o = f.object(k.api);
      if (o == nullptr) return;
      T section;
      if constexpr (std::is_same_v<T, listener::config::Tun>) {
        // The section is a copy, so a bad key halfway through leaves the last applied settings
        // untouched. A further section type would need a branch of its own, since the else takes
        // the TUIC settings.
        section = lastTun;
      } else {
        section = lastTuic;
      }
      if (!patchSection(*o, section)) {
        // The nested object was read with its own flag, so its failure is carried over to the
        // outer one.
        f.invalid();
        return;
      }
      member = std::move(section);
    } else {
      T v{};
      patchField(f, k.api, v);
      if (f.ok()) member = std::move(v);
    }
  });
  // Members read before the failure are dropped with p, so the caller gets all of the patch or
  // none.
  if (!f.ok()) return std::nullopt;
  return p;
}

}  // namespace core::config
