// One `tunnels` entry: a port forward from a listen address to a fixed target.
//
//   auto t = ParseTunnel("tcp/udp,127.0.0.1:6553,8.8.8.8:53,proxy");   // Result<Tunnel>
#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "core/common/errors/errors.hpp"

namespace core::listener::config {

struct Tunnel {
  std::vector<std::string> Network;  // "tcp", "udp"
  std::string Address;
  std::string Target;
  std::string Proxy;  // empty: the rules decide
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
  // "tcp/udp,ADDRESS,TARGET[,PROXY]".
  std::string String() const;
};

// The text form, checked: "invalid tunnel config %s", "invalid tunnel network %s",
// "invalid tunnel target or address %s".
Result<Tunnel> ParseTunnel(std::string_view text);
// A YAML entry: the text form, or a mapping of the four keys read unchecked.
Result<Tunnel> TunnelFromYAML(const YAML::Node& node);

}  // namespace core::listener::config
