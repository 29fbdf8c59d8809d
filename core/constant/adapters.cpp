/*
 * Gives adapter types, connection chains and delay measurements the form shown outside: text for
 * the first two, JSON for the last.
 */
#include "core/constant/adapters.hpp"

#include <array>

#include "core/common/format/format.hpp"
#include "core/common/utils/rfc3339.hpp"

namespace core::constant {

std::string_view AdapterTypeSpec::Text(int v) {
  // A text's position is its enum value, so both must keep the same order: 7 gives "URLTest".
  static constexpr std::array<std::string_view, 20> texts{
      "Direct",  "Reject",      "Compatible",  "Pass",         "Relay",     "Selector", "Fallback",
      "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",     "Socks5",   "Http",
      "Vmess",   "Vless",       "Trojan",      "Hysteria",     "WireGuard", "Tuic"};
  return common::utils::TextOf(texts, v, "Unknown");
}

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return {};
    case 1:
      return front();
    default:
      // Names in between are left out: {leaf, mid, outer} gives "outer[leaf]".
      return Sprintf("%s[%s]", back(), front());
  }
}

std::string Chain::Last() const { return empty() ? std::string() : front(); }

boost::json::object DelayHistory::MarshalJSON() const {
  boost::json::object o;
  o["time"] = common::utils::FormatRFC3339Nano(Time);
  o["delay"] = Delay;
  return o;
}

// Found by boost::json::value_from through argument-dependent lookup.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const DelayHistory& h) { jv = h.MarshalJSON(); }

}  // namespace core::constant
