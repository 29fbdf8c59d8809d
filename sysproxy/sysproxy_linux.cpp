/*
 * Reads and writes the desktop's proxy through GSettings, where the mode sits in the parent schema
 * and each protocol's host and port in a child. SetSystemProxy parses the address before it opens
 * the settings, writes in an order that depends on the direction, syncs, and compares what
 * GetCurrentProxy then reports with what was asked. Nothing is kept between calls: each opens the
 * settings anew and releases them on return.
 */
#include <gio/gio.h>

#include <charconv>
#include <memory>

#include "core/common/format/format.hpp"
#include "sysproxy/sysproxy.hpp"

namespace tray::sysproxy {

using core::Fail;
using core::common::format::Errorf;
using core::common::format::Sprintf;

const core::Error ErrNoProxySettings = core::Error::Sentinel(
    "the desktop has no proxy settings (GSettings schema org.gnome.system.proxy, Debian package "
    "gsettings-desktop-schemas)");

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
// The protocols that take the one address, as the child schemas name them.
constexpr const char* kProtocols[] = {"http", "https", "ftp"};

struct Unref {
  void operator()(void* p) const { g_object_unref(p); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

// The schema is looked up first because GLib aborts the process when settings are created for a
// schema that is not installed.
core::Result<Settings> open() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) return Fail(ErrNoProxySettings);
  Settings s(g_settings_new_full(schema, nullptr, nullptr));
  // The settings object holds its own reference to the schema, so the one from the lookup is
  // dropped.
  g_settings_schema_unref(schema);
  return s;
}

Settings child(GSettings* s, const char* name) { return Settings(g_settings_get_child(s, name)); }

std::string getString(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

struct HostPort {
  std::string Host;
  int Port = 0;
};

// "host:port" or "[v6]:port" with a port from 1 to 65535.
core::Result<HostPort> splitServer(const std::string& server) {
  // The last colon splits, so "[::1]:7890" gives "[::1]", then "::1" without the brackets, and
  // 7890.
  auto colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0) return Fail(Errorf("invalid proxy address %q", server));
  std::string host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view port = std::string_view(server).substr(colon + 1);
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first character that is no digit, so the test of end refuses "80x"; an
  // empty port or one too large for int sets ec.
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
    return Fail(Errorf("invalid proxy address %q", server));
  }
  return HostPort{host, n};
}

// The reverse of splitServer: "::1" and 7890 become "[::1]:7890". An empty host gives an empty
// string whatever the port, as after switching off.
std::string joinServer(const std::string& host, int port) {
  if (host.empty()) return {};
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

// GSettings returns false when the key is not writable, for instance when it is locked down.
core::Status write(GSettings* s, const char* key, const std::string& v) {
  if (!g_settings_set_string(s, key, v.c_str())) return Fail(Errorf("cannot write the proxy setting %s", key));
  return {};
}
core::Status write(GSettings* s, const char* key, int v) {
  if (!g_settings_set_int(s, key, v)) return Fail(Errorf("cannot write the proxy setting %s", key));
  return {};
}

}  // namespace

core::Result<ProxyConfig> GetCurrentProxy() {
  auto s = open();
  if (!s) return Fail(s.error());
  ProxyConfig c;
  // The mode "auto" also reads as off. Server is filled in whatever the mode, so an address left
  // behind shows up beside Enable false.
  c.Enable = getString(s->get(), "mode") == "manual";
  auto http = child(s->get(), "http");
  c.Server = joinServer(getString(http.get(), "host"), g_settings_get_int(http.get(), "port"));
  return c;
}

core::Status SetSystemProxy(const ProxyConfig& config) {
  HostPort target;
  if (config.Enable) {
    auto hp = splitServer(config.Server);
    if (!hp) return Fail(hp.error());
    target = *hp;
  }
  auto s = open();
  if (!s) return Fail(s.error());
  // The addresses first, so that nobody sees the manual mode with the old ones.
  if (config.Enable) {
    for (const char* proto : kProtocols) {
      auto c = child(s->get(), proto);
      if (auto st = write(c.get(), "host", target.Host); !st) return st;
      if (auto st = write(c.get(), "port", target.Port); !st) return st;
    }
    if (auto st = write(s->get(), "mode", std::string("manual")); !st) return st;
  } else {
    // The mode goes first here, so that nobody sees the manual mode with a cleared address.
    if (auto st = write(s->get(), "mode", std::string("none")); !st) return st;
    for (const char* proto : kProtocols) {
      auto c = child(s->get(), proto);
      if (auto st = write(c.get(), "host", std::string()); !st) return st;
      if (auto st = write(c.get(), "port", 0); !st) return st;
    }
  }
  // GSettings hands writes to its backend asynchronously; this waits until they are done.
  g_settings_sync();

  auto got = GetCurrentProxy();
  if (!got) return Fail(got.error());
  // The address is rebuilt from its parsed parts, so "proxy:07890" is expected back as
  // "proxy:7890". When off, a host that was not cleared makes the comparison fail.
  ProxyConfig want{config.Enable, config.Enable ? joinServer(target.Host, target.Port) : std::string()};
  if (*got != want) {
    return Fail(
        Sprintf("the system proxy reads back as %s %q, not as written", got->Enable ? "on" : "off", got->Server));
  }
  return {};
}

}  // namespace tray::sysproxy
