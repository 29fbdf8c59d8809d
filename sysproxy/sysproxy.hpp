// The desktop's system proxy, which browsers and most applications follow. On Linux it is the
// GSettings schema org.gnome.system.proxy: switching on sets the manual mode with the one address
// for HTTP, HTTPS and FTP; switching off sets the mode "none" and clears those addresses. The
// ignore list is never touched.
//
//   auto st = sysproxy::SetSystemProxy({true, "127.0.0.1:7890"});   // read back before it returns
//   auto cur = sysproxy::GetCurrentProxy();                          // {true, "127.0.0.1:7890"}
#pragma once

#include <string>

#include "core/common/errors/errors.hpp"

namespace tray::sysproxy {

struct ProxyConfig {
  bool Enable = false;
  std::string Server;  // "host:port"; empty when off

  bool operator==(const ProxyConfig&) const = default;
};

// The desktop has no proxy settings (the schema is not installed); the error names the package.
extern const core::Error ErrNoProxySettings;

// The proxy as the desktop holds it: on when the mode is manual, the HTTP address as the server.
core::Result<ProxyConfig> GetCurrentProxy();

// Writes the proxy, then reads it back: an error unless the desktop now holds what was asked.
// Switching on needs a server of the form host:port.
core::Status SetSystemProxy(const ProxyConfig& config);

}  // namespace tray::sysproxy
