#include "core/listener/inbound/options.hpp"

#include <boost/json.hpp>

namespace core::listener::inbound {

namespace json = boost::json;

namespace {

json::object base(const BaseOption& b) {
  return {{"NameStr", b.NameStr},
          {"Listen", b.Listen},
          {"Port", b.Port},
          {"SpecialRules", b.SpecialRules},
          {"SpecialProxy", b.SpecialProxy}};
}

// A list as an array; an empty one as null, as an absent list is written.
template <class T>
json::value list(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return json::array(v.begin(), v.end());
}

}  // namespace

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(NameStr), adapter::inbound::WithSpecialRules(SpecialRules),
          adapter::inbound::WithSpecialProxy(SpecialProxy)};
}

json::object ToJSON(const HTTPOption& o) { return base(o.Base); }
json::object ToJSON(const RedirOption& o) { return base(o.Base); }

json::object ToJSON(const MixedOption& o) {
  auto j = base(o.Base);
  j["UDP"] = o.UDP;
  return j;
}

json::object ToJSON(const SocksOption& o) {
  auto j = base(o.Base);
  j["UDP"] = o.UDP;
  return j;
}

json::object ToJSON(const TProxyOption& o) {
  auto j = base(o.Base);
  j["UDP"] = o.UDP;
  return j;
}

json::object ToJSON(const ShadowSocksOption& o) {
  auto j = base(o.Base);
  j["Password"] = o.Password;
  j["Cipher"] = o.Cipher;
  return j;
}

json::object ToJSON(const VmessOption& o) {
  auto j = base(o.Base);
  if (o.Users.empty()) {
    j["Users"] = nullptr;
  } else {
    json::array users;
    for (const auto& u : o.Users) users.push_back({{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}});
    j["Users"] = std::move(users);
  }
  return j;
}

json::object ToJSON(const TuicOption& o) {
  auto j = base(o.Base);
  j["Token"] = list(o.Token);
  j["Certificate"] = o.Certificate;
  j["PrivateKey"] = o.PrivateKey;
  j["CongestionController"] = o.CongestionController;
  j["MaxIdleTime"] = o.MaxIdleTime;
  j["AuthenticationTimeout"] = o.AuthenticationTimeout;
  j["ALPN"] = list(o.ALPN);
  j["MaxUdpRelayPacketSize"] = o.MaxUdpRelayPacketSize;
  return j;
}

json::object ToJSON(const TunOption& o) {
  auto j = base(o.Base);
  j["Device"] = o.Device;
  j["Stack"] = o.Stack;
  j["DNSHijack"] = list(o.DNSHijack);
  j["AutoRoute"] = o.AutoRoute;
  j["AutoDetectInterface"] = o.AutoDetectInterface;
  j["MTU"] = o.MTU;
  j["Inet4Address"] = list(o.Inet4Address);
  j["Inet6Address"] = list(o.Inet6Address);
  j["StrictRoute"] = o.StrictRoute;
  j["Inet4RouteAddress"] = list(o.Inet4RouteAddress);
  j["Inet6RouteAddress"] = list(o.Inet6RouteAddress);
  j["IncludeUID"] = list(o.IncludeUID);
  j["IncludeUIDRange"] = list(o.IncludeUIDRange);
  j["ExcludeUID"] = list(o.ExcludeUID);
  j["ExcludeUIDRange"] = list(o.ExcludeUIDRange);
  j["IncludeAndroidUser"] = list(o.IncludeAndroidUser);
  j["IncludePackage"] = list(o.IncludePackage);
  j["ExcludePackage"] = list(o.ExcludePackage);
  j["EndpointIndependentNat"] = o.EndpointIndependentNat;
  j["UDPTimeout"] = o.UDPTimeout;
  return j;
}

json::object ToJSON(const TunnelOption& o) {
  auto j = base(o.Base);
  j["Network"] = list(o.Network);
  j["Target"] = o.Target;
  return j;
}

std::shared_ptr<const Config> NewConfig(std::string type, std::string name, const json::object& j) {
  return std::make_shared<const Config>(std::move(type), std::move(name), json::serialize(j));
}

bool Config::Equal(const constant::InboundConfig& other) const {
  const auto* o = dynamic_cast<const Config*>(&other);
  return o && o->type_ == type_ && o->json_ == json_;
}

}  // namespace core::listener::inbound
