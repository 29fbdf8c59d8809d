#include "core/listener/config/records.hpp"

#include <algorithm>
#include <charconv>

#include <boost/json.hpp>

#include "core/common/format/format.hpp"

namespace core::listener::config {

namespace net = common::net;

bool ListenPrefix::IsValid() const {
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
  if (addrText.find('%') != std::string_view::npos) {
    return Fail(Errorf("netip.ParsePrefix(%q): IPv6 zones cannot be present in a prefix", text));
  }
  auto ip = net::ParseIP(addrText);
  if (!ip) return Fail(Errorf("netip.ParsePrefix(%q): %w", text, ip.error()));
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

bool samePrefixes(const std::vector<ListenPrefix>& a, const std::vector<ListenPrefix>& b) {
  return sameIgnoringOrder(a, b, [](const ListenPrefix& p) { return p.String(); });
}

}  // namespace

bool TunChanged(const Tun& r, const Tun& w) {
  if (r.Enable != w.Enable || r.Device != w.Device || r.Stack != w.Stack || r.AutoRoute != w.AutoRoute ||
      r.AutoDetectInterface != w.AutoDetectInterface || r.MTU != w.MTU || r.StrictRoute != w.StrictRoute ||
      r.EndpointIndependentNat != w.EndpointIndependentNat || r.UDPTimeout != w.UDPTimeout ||
      r.DNSHijack.size() != w.DNSHijack.size()) {
    return true;
  }
  return !(sameIgnoringOrder(r.DNSHijack, w.DNSHijack) && sameIgnoringOrder(r.IncludeUIDRange, w.IncludeUIDRange) &&
           sameIgnoringOrder(r.ExcludeUIDRange, w.ExcludeUIDRange) &&
           sameIgnoringOrder(r.IncludePackage, w.IncludePackage) &&
           sameIgnoringOrder(r.ExcludePackage, w.ExcludePackage) && samePrefixes(r.Inet4Address, w.Inet4Address) &&
           samePrefixes(r.Inet6Address, w.Inet6Address) && samePrefixes(r.Inet4RouteAddress, w.Inet4RouteAddress) &&
           samePrefixes(r.Inet6RouteAddress, w.Inet6RouteAddress) && sameIgnoringOrder(r.IncludeUID, w.IncludeUID) &&
           sameIgnoringOrder(r.ExcludeUID, w.ExcludeUID) &&
           sameIgnoringOrder(r.IncludeAndroidUser, w.IncludeAndroidUser));
}

namespace {

boost::json::array texts(const std::vector<std::string>& v) { return boost::json::array(v.begin(), v.end()); }

}  // namespace

std::string TuicServer::String() const {
  boost::json::object o;
  o["enable"] = Enable;
  o["listen"] = Listen;
  o["token"] = texts(Token);
  o["certificate"] = Certificate;
  o["private-key"] = PrivateKey;
  if (!CongestionController.empty()) o["congestion-controller"] = CongestionController;
  if (MaxIdleTime != 0) o["max-idle-time"] = MaxIdleTime;
  if (AuthenticationTimeout != 0) o["authentication-timeout"] = AuthenticationTimeout;
  if (!ALPN.empty()) o["alpn"] = texts(ALPN);
  if (MaxUdpRelayPacketSize != 0) o["max-udp-relay-packet-size"] = MaxUdpRelayPacketSize;
  return boost::json::serialize(o);
}

std::string VmessServer::String() const {
  boost::json::array users;
  for (const auto& u : Users) {
    users.push_back(boost::json::object{{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}});
  }
  boost::json::object o{{"Enable", Enable}, {"Listen", Listen}, {"Users", users}};
  return boost::json::serialize(o);
}

}  // namespace core::listener::config
