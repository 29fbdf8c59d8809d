// The "/configs" routes: the running general settings, loading a whole configuration, changing
// a fixed set of settings in place, and refreshing the geodata files.
#include <mutex>

#include <boost/json.hpp>

#include "core/common/net/addr.hpp"
#include "core/common/task/runtime.hpp"
#include "core/component/dialer/dialer.hpp"
#include "core/component/dialer/options.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/config/init.hpp"
#include "core/config/patch.hpp"
#include "core/constant/path.hpp"
#include "core/hub/executor/executor.hpp"
#include "core/hub/route/router.hpp"
#include "core/listener/listener.hpp"
#include "core/log/log.hpp"
#include "core/tunnel/tunnel.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::hub::route {

namespace json = boost::json;
using bhttp::verb;

namespace {

// The general settings arrive as a local copy, so the overwrites below shape only this reply and
// leave the running settings as they are.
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
  // The prefix ends in a slash so that a sibling sharing the name's beginning is refused: with
  // home /srv/app, /srv/app/a.yaml passes, while /srv/app2/a.yaml and /srv/app itself do not. A
  // home of "/" already ends in one and gets no second. Both sides are cleaned before the
  // comparison, and only the part after the prefix goes to ResolveConfined, which can still refuse
  // it.
  const std::string home = constant::Path.HomeDir();
  const std::string cleaned = constant::CleanPath(path);
  std::string prefix = constant::CleanPath(home);
  if (prefix != "/") prefix += "/";
  if (!cleaned.starts_with(prefix)) return Fail(Sprintf("path is not inside the home directory: %s", path));
  return constant::Path.ResolveConfined(cleaned.substr(prefix.size()));
}

// Picks one source: a non-empty payload wins and any path beside it is ignored; otherwise the path
// is read, or the default profile when the path is empty too. Parsing finishes before anything is
// applied, so a configuration that does not parse answers 400 and leaves the running one alone. It
// calls ApplyConfig directly, so unlike hub::Apply it never tries to start a controller.
Task<Reply> updateConfigs(Exchange& ex) {
  auto body = DecodeBody(ex.Req().http.body());
  if (!body || !body->is_object()) co_return ErrorReply(400, kBodyInvalid);
  config::JSONFields f(body->as_object());
  const std::string path = f.text("path").value_or("");
  const std::string payload = f.text("payload").value_or("");
  if (!f.ok()) co_return ErrorReply(400, kBodyInvalid);
  // Only the exact text "true" forces a full application; "1", "True" or a missing parameter count
  // as false.
  const bool force = ex.Req().Query("force").value_or("") == "true";

  Result<std::unique_ptr<config::Config>> cfg = Fail("no configuration");
  if (!payload.empty()) {
    // The payload is captured by reference: it lives in this coroutine's frame, which waits at the
    // co_await below until the parse is done.
    auto parse = [&payload] { return config::Parse(payload); };
    auto op = common::task::RunBlocking(std::move(parse));
    cfg = co_await std::move(op);
  } else {
    std::string file = path.empty() ? constant::Path.Config() : path;
    // Tested before the confinement, so a relative path gets this message; the default path has to
    // pass it as well.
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
  // Moving the result into a shared pointer lets the copyable closure below own the configuration
  // for as long as the application runs.
  std::shared_ptr<config::Config> parsed = std::move(*cfg);
  auto applyIt = [parsed, force] {
    executor::ApplyConfig(*parsed, force);
    return true;
  };
  // ApplyConfig takes a lock and may wait for providers to load, so it runs as blocking work
  // instead of holding up the thread that serves this request. The 204 is sent only once it has
  // returned.
  auto op = common::task::RunBlocking(std::move(applyIt));
  (void)co_await std::move(op);
  co_return NoContent();
}

// Changes only what the body names, in place and without rollback: when a listener fails, the
// settings before and after it still take effect and the reply is 400 with the first error. A body
// that does not decode is refused before anything changes.
Task<Reply> patchConfigs(Exchange& ex) {
  auto body = DecodeBody(ex.Req().http.body());
  if (!body) co_return ErrorReply(400, kBodyInvalid);
  auto s = config::DecodeGeneralPatch(*body, listener::LastTunConf(), listener::LastTuicConf());
  if (!s) co_return ErrorReply(400, kBodyInvalid);

  // The LAN switch, bind address and default interface are stored before the listeners are
  // re-created below, so that the re-creation runs with the new values in place.
  if (s->AllowLan) listener::SetAllowLan(*s->AllowLan);
  if (s->BindAddress) listener::SetBindAddress(*s->BindAddress);
  if (s->Sniffing) tunnel::SetSniffing(*s->Sniffing);
  if (s->TCPConcurrent) component::dialer::SetDial(*s->TCPConcurrent);
  if (s->Interface) component::dialer::DefaultInterface.Store(*s->Interface);

  const listener::Ports ports = listener::GetPorts();
  // A port the body leaves out keeps its current value. The clamp comes before the narrowing to
  // int, where a large number could otherwise wrap into a valid port: 4294967376 would become 80,
  // but is passed on as 65536 instead.
  auto pick = [](const std::optional<int64_t>& wanted, int current) {
    return wanted ? static_cast<int>(std::clamp<int64_t>(*wanted, -1, 65536)) : current;
  };
  const auto tcpIn = tunnel::TCPIn();
  const auto udpIn = tunnel::UDPIn();
  // Every listener is handed its setting even after one fails; the first failure is the reply.
  Status failed;
  // Takes a status only while no failure is held yet, so later errors do not replace the first.
  auto keep = [&failed](Status st) {
    if (!st && failed) failed = std::move(st);
  };
  const auto nat = tunnel::NatTable();
  keep(listener::ReCreateHTTP(pick(s->Port, ports.Port), tcpIn));
  keep(listener::ReCreateSocks(pick(s->SocksPort, ports.SocksPort), tcpIn, udpIn));
  keep(listener::ReCreateRedir(pick(s->RedirPort, ports.RedirPort), tcpIn, udpIn, nat));
  keep(listener::ReCreateTProxy(pick(s->TProxyPort, ports.TProxyPort), tcpIn, udpIn, nat));
  keep(listener::ReCreateMixed(pick(s->MixedPort, ports.MixedPort), tcpIn, udpIn));
  keep(listener::ReCreateTun(s->Tun ? *s->Tun : listener::LastTunConf(), tcpIn, udpIn));
  // Shadowsocks and VMess are touched only when the body names them, whereas the port, TUN and
  // TUIC listeners are handed their present settings when it does not.
  if (s->ShadowSocksConfig) keep(listener::ReCreateShadowSocks(*s->ShadowSocksConfig, tcpIn, udpIn));
  if (s->VmessConfig) keep(listener::ReCreateVmess(*s->VmessConfig, tcpIn, udpIn));
  keep(listener::ReCreateTuic(s->TuicServer ? *s->TuicServer : listener::LastTuicConf(), tcpIn, udpIn));
  if (s->Mode) tunnel::SetMode(*s->Mode);
  if (s->LogLevel) log::SetLevel(*s->LogLevel);
  // The stored flag has the opposite sense to the request's: ipv6 true stores false.
  if (s->IPv6) component::resolver::DisableIPv6.store(!*s->IPv6);
  if (!failed) co_return ErrorReply(400, failed.error().Message());
  co_return NoContent();
}

std::mutex geoMu;
bool geoUpdating = false;  // guarded by geoMu

// Runs detached from the request that started it, so its failures reach only the log. The mark set
// by updateGeo is cleared by a destructor, which covers an exception as well as a normal end;
// without that, every later request would be answered "updating...".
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
    // The default profile file is what gets applied, so a configuration loaded since from a
    // payload or another path is replaced by it. A failed download or parse returns before this
    // changes anything that runs.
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
    // Test and set happen under one lock, so of two simultaneous requests one starts the update
    // and the other gets 400. The lock is released before the spawn, because the task takes it
    // again when it ends.
    std::lock_guard l(geoMu);
    if (geoUpdating) co_return ErrorReply(400, "updating...");
    geoUpdating = true;
  }
  common::task::Spawn(runGeoUpdate(), "geodata update");
  co_return NoContent();
}

}  // namespace

// PUT replaces the whole configuration, while PATCH alters single settings of the running one.
void configRoutes(const RouteTable& t) {
  t.add(verb::get, "/configs", getConfigs);
  t.add(verb::put, "/configs", updateConfigs);
  t.add(verb::patch, "/configs", patchConfigs);
  t.add(verb::post, "/configs/geo", updateGeo);
}

}  // namespace core::hub::route
