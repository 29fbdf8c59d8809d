/*
 * Converts tunnel entries between their comma-separated text and a record, and reads them from
 * YAML. A YAML scalar goes through the same checked parser as plain text, while a mapping fills
 * the record directly.
 */
#include "core/listener/config/tunnel.hpp"

#include <yaml-cpp/yaml.h>

#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"

namespace core::listener::config {

namespace {

// Empty pieces are kept: "a,,b" gives three parts, and an empty text gives one empty part, which
// ParseTunnel then refuses by its count.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The casts are needed because isspace is undefined for negative char values.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string Tunnel::String() const {
  std::string nets;
  for (const auto& n : Network) nets += (nets.empty() ? "" : "/") + n;
  std::string out = nets + "," + Address + "," + Target;
  // Left out when empty; ParseTunnel reads the three remaining parts back as a tunnel with no
  // proxy.
  if (!Proxy.empty()) out += "," + Proxy;
  return out;
}

Result<Tunnel> ParseTunnel(std::string_view text) {
  auto parts = split(text, ',');
  // Trims around commas only: "tcp / udp" is refused later, because "tcp " with its space is not a
  // known network.
  for (auto& p : parts) p = trim(p);
  if (parts.size() != 3 && parts.size() != 4) return Fail(Errorf("invalid tunnel config %s", text));
  Tunnel t;
  for (const auto& n : split(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Fail(Errorf("invalid tunnel network %s", n));
    t.Network.push_back(n);
  }
  for (int i : {1, 2}) {
    if (!common::net::SplitHostPort(parts[i])) return Fail(Errorf("invalid tunnel target or address %s", parts[i]));
  }
  t.Address = parts[1];
  t.Target = parts[2];
  if (parts.size() == 4) t.Proxy = parts[3];
  return t;
}

Result<Tunnel> TunnelFromYAML(const YAML::Node& node) {
  // The as<>() calls throw on a value of the wrong kind; the catch turns that into a failed
  // result.
  try {
    if (node.IsScalar()) return ParseTunnel(node.as<std::string>());
    if (!node.IsMap()) return Fail(Error("yaml: cannot unmarshal into a tunnel"));
    Tunnel t;
    // A missing key leaves its field empty.
    if (auto n = node["network"]) t.Network = n.as<std::vector<std::string>>();
    if (auto a = node["address"]) t.Address = a.as<std::string>();
    if (auto a = node["target"]) t.Target = a.as<std::string>();
    if (auto a = node["proxy"]) t.Proxy = a.as<std::string>();
    return t;
  } catch (const YAML::Exception& e) {
    return Fail(Error(std::string("yaml: ") + e.what()));
  }
}

}  // namespace core::listener::config
