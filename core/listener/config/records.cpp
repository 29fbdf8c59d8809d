/*
 * Reads and writes address prefixes as text and JSON, decides whether two TUN settings differ, and
 * turns TUIC and VMess settings into JSON text. The TUN test and the TUIC text both walk the
 * shared field tables, so a field added to a table takes part here without another edit. The VMess
 * text names its keys by hand, so a new field there must be added to it.
 */
#include "core/listener/config/records.hpp"

#include <algorithm>
#include <charconv>

#include <boost/json.hpp>

#include "core/common/format/format.hpp"
#include "core/listener/config/fields.hpp"

namespace core::listener::config {

namespace net = common::net;

bool ListenPrefix::IsValid() const {
  // Tested first because the lines below, and String() after this call, dereference the address.
  if (!prefix.addr) return false;
  const int width = prefix.addr->is_v4() ? 32 : 128;
  return prefix.bits >= 0 && prefix.bits <= width;
}

std::string ListenPrefix::String() const {
  if (!IsValid()) return "";
  return Sprintf("%s/%d", prefix.addr->to_string(), prefix.bits);
}

boost::json::value ListenPrefix::MarshalJSON() const {
  if (!IsValid()) return nullptr;
  return boost::json::string(String());
}

Result<ListenPrefix> ParseListenPrefix(std::string_view text) {
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail(Errorf("netip.ParsePrefix(%q): no '/'", text));
  const auto addrText = text.substr(0, slash);
  const auto bitsText = text.substr(slash + 1);
  // Looked for before the address is parsed, so that a zone gets its own message.
  if (addrText.find('%') != std::string_view::npos) {
    return Fail(Errorf("netip.ParsePrefix(%q): IPv6 zones cannot be present in a prefix", text));
  }
  auto ip = net::ParseIP(addrText);
  if (!ip) return Fail(Errorf("netip.ParsePrefix(%q): %w", text, ip.error()));
  // from_chars takes a minus sign, so "-1" parses and then falls to the range test. The end must
  // be the end of the text, or "16x" would pass as 16. The empty test comes before front(), which
  // needs a character.
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  const int width = ip->is_v4() ? 32 : 128;
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 || bits > width ||
      bitsText.front() == '+') {
    return Fail(Errorf("netip.ParsePrefix(%q): bad bits after slash: %q", text, bitsText));
  }
  return ListenPrefix{common::nnip::Prefix{*ip, bits}};
}

Result<ListenPrefix> ListenPrefixFromJSON(const boost::json::value& v) {
  if (!v.is_string()) return Fail(Error("json: cannot unmarshal into a prefix: not a string"));
  return ParseListenPrefix(v.get_string());
}

Result<std::vector<ListenPrefix>> StringSliceToListenPrefixSlice(const std::vector<std::string>& texts) {
  std::vector<ListenPrefix> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto p = ParseListenPrefix(t);
    if (!p) return Fail(p.error());
    out.push_back(*p);
  }
  return out;
}

namespace {

// The lists come by value because they are sorted here. Duplicates count: {1,1,2} and {1,2,2} have
// the same size but differ at the second place once sorted.
template <class T, class Key>
bool sameIgnoringOrder(std::vector<T> a, std::vector<T> b, Key key) {
  if (a.size() != b.size()) return false;
  auto less = [&key](const T& x, const T& y) { return key(x) < key(y); };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return std::equal(a.begin(), a.end(), b.begin());
}

template <class T>
bool sameIgnoringOrder(const std::vector<T>& a, const std::vector<T>& b) {
  return sameIgnoringOrder(a, b, [](const T& v) { return v; });
}

// ListenPrefix has == but no <, so its text serves as the sort key; equality is still decided on
// address and length.
bool samePrefixes(const std::vector<ListenPrefix>& a, const std::vector<ListenPrefix>& b) {
  return sameIgnoringOrder(a, b, [](const ListenPrefix& p) { return p.String(); });
}

}  // namespace

namespace {

template <class T>
bool sameField(const T& a, const T& b) {
  // The prefix case must stand before the general list case: it is a list too, but its elements
  // cannot be sorted directly.
  if constexpr (std::is_same_v<T, std::vector<ListenPrefix>>) {
    return samePrefixes(a, b);
  } else if constexpr (fields_detail::isList<T>::value) {
    return sameIgnoringOrder(a, b);
  } else {
    return a == b;
  }
}

}  // namespace

// Every field of the TUN table, the lists irrespective of order; RedirectToTun is not in it.
bool TunChanged(const Tun& r, const Tun& w) {
  // Addresses of the running record's members in table order. Both records are Tun, so the second
  // walk meets the same members in the same order, and index i pairs them with matching types;
  // that makes the cast from void valid.
  std::vector<const void*> running;
  TunFields(r, [&](const FieldKeys&, const auto& member) { running.push_back(&member); });
  size_t i = 0;
  bool changed = false;
  TunFields(w, [&](const FieldKeys&, const auto& member) {
    using T = std::decay_t<decltype(member)>;
    // The walk cannot be left early, so after the first difference the remaining comparisons are
    // skipped.
    if (!changed) changed = !sameField(*static_cast<const T*>(running[i]), member);
    ++i;
  });
  return changed;
}

std::string TuicServer::String() const {
  // With report false the token and private key are written too, so a change to either changes the
  // text.
  return boost::json::serialize(FieldsJSON(
      *this, [](const TuicServer& r, auto f) { TuicServerFields(r, f); }, false));
}

std::string VmessServer::String() const {
  boost::json::array users;
  for (const auto& u : Users) {
    // Users keep their order, so the same users in another order give a different text.
    users.push_back(boost::json::object{{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}});
  }
  boost::json::object o{{"Enable", Enable}, {"Listen", Listen}, {"Users", users}};
  return boost::json::serialize(o);
}

}  // namespace core::listener::config
