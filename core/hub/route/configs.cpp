// The "/configs" routes: the running general settings, loading a whole configuration, changing
// a fixed set of settings in place, and refreshing the geodata files.
#include <mutex>
#include <type_traits>

#include <boost/json.hpp>

#include "core/common/net/addr.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/dialer/options.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/config/fields.hpp"
#include "core/config/init.hpp"
#include "core/constant/path.hpp"
#include "core/hub/executor/executor.hpp"
#include "core/hub/route/router.hpp"
#include "core/listener/config/records.hpp"
#include "core/listener/listener.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/tunnel.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::hub::route {

namespace json = boost::json;
using bhttp::verb;

namespace {

// Reads optional keys of a JSON object with their JSON types checked; the first mismatch
// marks the whole body invalid.
class fields {
 public:
  explicit fields(const json::object& o) : o_(o) {}
  bool ok() const { return ok_; }

  std::optional<int64_t> integer(std::string_view key) {
    const json::value* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX))
      return static_cast<int64_t>(v->as_uint64());
    ok_ = false;
    return std::nullopt;
  }
  std::optional<uint32_t> u32(std::string_view key) {
    auto v = integer(key);
    if (v && (*v < 0 || *v > UINT32_MAX)) ok_ = false;
    if (!v || !ok_) return std::nullopt;
    return static_cast<uint32_t>(*v);
  }
  std::optional<bool> boolean(std::string_view key) {
    const json::value* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_bool()) return v->as_bool();
    ok_ = false;
    return std::nullopt;
  }
  std::optional<std::string> text(std::string_view key) {
    const json::value* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return std::string(v->as_string());
    ok_ = false;
    return std::nullopt;
  }
  template <class T, class Read>
  std::optional<std::vector<T>> list(std::string_view key, Read read) {
    const json::value* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_null()) return std::vector<T>{};
    if (!v->is_array()) {
      ok_ = false;
      return std::nullopt;
    }
    std::vector<T> out;
    for (const auto& e : v->as_array()) {
      auto item = read(e);
      if (!item) {
        ok_ = false;
        return std::nullopt;
      }
      out.push_back(std::move(*item));
    }
    return out;
  }
  std::optional<std::vector<std::string>> texts(std::string_view key) {
    return list<std::string>(key, [](const json::value& e) -> std::optional<std::string> {
      if (!e.is_string()) return std::nullopt;
      return std::string(e.as_string());
    });
  }
  std::optional<std::vector<listener::config::ListenPrefix>> prefixes(std::string_view key) {
    return list<listener::config::ListenPrefix>(
        key, [](const json::value& e) -> std::optional<listener::config::ListenPrefix> {
          auto p = listener::config::ListenPrefixFromJSON(e);
          if (!p) return std::nullopt;
          return *p;
        });
  }
  template <class N>
  std::optional<std::vector<N>> numbers(std::string_view key) {
    return list<N>(key, [](const json::value& e) -> std::optional<N> {
      int64_t v = 0;
      if (e.is_int64()) {
        v = e.as_int64();
      } else if (e.is_uint64() && e.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
        v = static_cast<int64_t>(e.as_uint64());
      } else {
        return std::nullopt;
      }
      if (v < static_cast<int64_t>(std::numeric_limits<N>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<N>::max())) {
        return std::nullopt;
      }
      return static_cast<N>(v);
    });
  }
  const json::object* object(std::string_view key) {
    const json::value* v = find(key);
    if (!v) return nullptr;
    if (v->is_object()) return &v->as_object();
    ok_ = false;
    return nullptr;
  }

 private:
  const json::value* find(std::string_view key) const {
    auto it = o_.find(key);
    return it == o_.end() ? nullptr : &it->value();
  }
  const json::object& o_;
  bool ok_ = true;
};

// One field of a section by its controller key, as its member's kind; a stack name that is
// none of the stacks marks the body bad.
template <class T>
void patchField(fields& f, std::string_view key, T& out, bool& bad) {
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
  } else if constexpr (std::is_same_v<T, constant::TUNStack>) {
    if (auto v = f.text(key)) {
      auto s = constant::TUNStackSpec::Lookup(*v);
      if (s) {
        out = constant::TUNStack(*s);
      } else {
        bad = true;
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
  fields f(o);
  bool bad = false;
  r.Enable = false;
  walk(r, [&](const config::FieldKeys& k, auto& member) {
    if (k.patched && !bad) patchField(f, k.api, member, bad);
  });
  return !bad && f.ok();
}

bool patchTun(const json::object& o, listener::config::Tun& t) {
  return patchFields(o, t, [](listener::config::Tun& r, auto f) { config::TunFields(r, f); });
}

bool patchTuic(const json::object& o, listener::config::TuicServer& t) {
  return patchFields(o, t, [](listener::config::TuicServer& r, auto f) { config::TuicServerFields(r, f); });
}

// The whole PATCH body, decoded and checked before anything changes.
struct configSchema {
  std::optional<int64_t> port, socksPort, redirPort, tproxyPort, mixedPort;
  std::optional<listener::config::Tun> tun;
  std::optional<listener::config::TuicServer> tuicServer;
  std::optional<std::string> ssConfig, vmessConfig;
  std::optional<bool> allowLan;
  std::optional<std::string> bindAddress;
  std::optional<tunnel::TunnelMode> mode;
  std::optional<log::LogLevel> logLevel;
  std::optional<bool> ipv6, sniffing, tcpConcurrent;
  std::optional<std::string> interfaceName;
};

std::optional<configSchema> decodePatch(const json::value& body) {
  if (!body.is_object()) return std::nullopt;
  fields f(body.as_object());
  configSchema s;
  s.port = f.integer("port");
  s.socksPort = f.integer("socks-port");
  s.redirPort = f.integer("redir-port");
  s.tproxyPort = f.integer("tproxy-port");
  s.mixedPort = f.integer("mixed-port");
  s.ssConfig = f.text("ss-config");
  s.vmessConfig = f.text("vmess-config");
  s.allowLan = f.boolean("allow-lan");
  s.bindAddress = f.text("bind-address");
  s.ipv6 = f.boolean("ipv6");
  s.sniffing = f.boolean("sniffing");
  s.tcpConcurrent = f.boolean("tcp-concurrent");
  s.interfaceName = f.text("interface-name");
  if (auto m = f.text("mode")) {
    auto v = tunnel::TunnelModeSpec::Lookup(*m);
    if (!v) return std::nullopt;
    s.mode = tunnel::TunnelMode(*v);
  }
  if (auto l = f.text("log-level")) {
    auto v = log::levelMapping.Lookup(*l);
    if (!v) return std::nullopt;
    s.logLevel = *v;
  }
  // Laid over the settings the listener manager last applied.
  if (const json::object* t = f.object("tun")) {
    listener::config::Tun tun = listener::LastTunConf();
    if (!patchTun(*t, tun)) return std::nullopt;
    s.tun = std::move(tun);
  }
  if (const json::object* t = f.object("tuic-server")) {
    listener::config::TuicServer tuic = listener::LastTuicConf();
    if (!patchTuic(*t, tuic)) return std::nullopt;
    s.tuicServer = std::move(tuic);
  }
  if (!f.ok()) return std::nullopt;
  return s;
}

Task<Reply> getConfigs(Exchange&) {
  config::General g = executor::GetGeneral();
  // Keys this reply always fills with fixed values, whatever runs.
  g.Inbound.InboundTfo = false;
  g.UnifiedDelay = false;
  g.GeodataMode = false;
  g.FindProcessMode.clear();
  g.GlobalClientFingerprint.clear();
  co_return JSONReply(200, config::GeneralJSON(g));
}

// A "path" from a request may name only a file inside the home directory.
Result<std::string> confinedConfigPath(const std::string& path) {
  const std::string home = constant::Path.HomeDir();
  const std::string cleaned = constant::CleanPath(path);
  std::string prefix = constant::CleanPath(home);
  if (prefix != "/") prefix += "/";
  if (!cleaned.starts_with(prefix)) return Fail(Sprintf("path is not inside the home directory: %s", path));
  return constant::Path.ResolveConfined(cleaned.substr(prefix.size()));
}

Task<Reply> updateConfigs(Exchange& ex) {
  auto body = DecodeBody(ex.Req().http.body());
  if (!body || !body->is_object()) co_return ErrorReply(400, kBodyInvalid);
  fields f(body->as_object());
  const std::string path = f.text("path").value_or("");
  const std::string payload = f.text("payload").value_or("");
  if (!f.ok()) co_return ErrorReply(400, kBodyInvalid);
  const bool force = ex.Req().Query("force").value_or("") == "true";

  Result<std::unique_ptr<config::Config>> cfg = Fail("no configuration");
  if (!payload.empty()) {
    auto parse = [&payload] { return config::Parse(payload); };
    auto op = common::task::RunBlocking(std::move(parse));
    cfg = co_await std::move(op);
  } else {
    std::string file = path.empty() ? constant::Path.Config() : path;
    if (!file.starts_with('/')) co_return ErrorReply(400, "path is not a absolute path");
    if (!path.empty()) {
      auto confined = confinedConfigPath(path);
      if (!confined) co_return ErrorReply(400, confined.error().Message());
      file = *confined;
    }
    auto read = [file] { return executor::ParseWithPath(file); };
    auto op = common::task::RunBlocking(std::move(read));
    cfg = co_await std::move(op);
  }
  if (!cfg) co_return ErrorReply(400, cfg.error().Message());
  std::shared_ptr<config::Config> parsed = std::move(*cfg);
  auto applyIt = [parsed, force] {
    executor::ApplyConfig(*parsed, force);
    return true;
  };
  auto op = common::task::RunBlocking(std::move(applyIt));
  (void)co_await std::move(op);
  co_return NoContent();
}

Task<Reply> patchConfigs(Exchange& ex) {
  auto body = DecodeBody(ex.Req().http.body());
  if (!body) co_return ErrorReply(400, kBodyInvalid);
  auto s = decodePatch(*body);
  if (!s) co_return ErrorReply(400, kBodyInvalid);

  if (s->allowLan) listener::SetAllowLan(*s->allowLan);
  if (s->bindAddress) listener::SetBindAddress(*s->bindAddress);
  if (s->sniffing) tunnel::SetSniffing(*s->sniffing);
  if (s->tcpConcurrent) component::dialer::SetDial(*s->tcpConcurrent);
  if (s->interfaceName) component::dialer::DefaultInterface.Store(*s->interfaceName);

  const listener::Ports ports = listener::GetPorts();
  auto pick = [](const std::optional<int64_t>& wanted, int current) {
    return wanted ? static_cast<int>(std::clamp<int64_t>(*wanted, -1, 65536)) : current;
  };
  const auto tcpIn = tunnel::TCPIn();
  const auto udpIn = tunnel::UDPIn();
  // Every listener is handed its setting even after one fails; the first failure is the reply.
  Status failed;
  auto keep = [&failed](Status st) {
    if (!st && failed) failed = std::move(st);
  };
  const auto nat = tunnel::NatTable();
  keep(listener::ReCreateHTTP(pick(s->port, ports.Port), tcpIn));
  keep(listener::ReCreateSocks(pick(s->socksPort, ports.SocksPort), tcpIn, udpIn));
  keep(listener::ReCreateRedir(pick(s->redirPort, ports.RedirPort), tcpIn, udpIn, nat));
  keep(listener::ReCreateTProxy(pick(s->tproxyPort, ports.TProxyPort), tcpIn, udpIn, nat));
  keep(listener::ReCreateMixed(pick(s->mixedPort, ports.MixedPort), tcpIn, udpIn));
  keep(listener::ReCreateTun(s->tun ? *s->tun : listener::LastTunConf(), tcpIn, udpIn));
  if (s->ssConfig) keep(listener::ReCreateShadowSocks(*s->ssConfig, tcpIn, udpIn));
  if (s->vmessConfig) keep(listener::ReCreateVmess(*s->vmessConfig, tcpIn, udpIn));
  keep(listener::ReCreateTuic(s->tuicServer ? *s->tuicServer : listener::LastTuicConf(), tcpIn, udpIn));
  if (s->mode) tunnel::SetMode(*s->mode);
  if (s->logLevel) log::SetLevel(*s->logLevel);
  if (s->ipv6) component::resolver::DisableIPv6.store(!*s->ipv6);
  if (!failed) co_return ErrorReply(400, failed.error().Message());
  co_return NoContent();
}

std::mutex geoMu;
bool geoUpdating = false;  // guarded by geoMu

Task<void> runGeoUpdate() {
  struct clearMark {
    ~clearMark() {
      std::lock_guard l(geoMu);
      geoUpdating = false;
    }
  } clear;
  auto update = [] {
    log::Warnln("[REST-API] updating GEO databases...");
    if (auto st = config::UpdateGeoDatabases(); !st) {
      log::Errorln("[REST-API] update GEO databases failed: %v", st.error());
      return false;
    }
    auto cfg = executor::ParseWithPath(constant::Path.Config());
    if (!cfg) {
      log::Errorln("[REST-API] update GEO databases failed: %v", cfg.error());
      return false;
    }
    log::Warnln("[REST-API] update GEO databases successful, apply config...");
    executor::ApplyConfig(**cfg, false);
    return true;
  };
  auto op = common::task::RunBlocking(std::move(update));
  (void)co_await std::move(op);
}

Task<Reply> updateGeo(Exchange&) {
  {
    std::lock_guard l(geoMu);
    if (geoUpdating) co_return ErrorReply(400, "updating...");
    geoUpdating = true;
  }
  common::task::Spawn(runGeoUpdate(), "geodata update");
  co_return NoContent();
}

}  // namespace

void configRoutes(const RouteTable& t) {
  t.add(verb::get, "/configs", getConfigs);
  t.add(verb::put, "/configs", updateConfigs);
  t.add(verb::patch, "/configs", patchConfigs);
  t.add(verb::post, "/configs/geo", updateGeo);
}

}  // namespace core::hub::route
