/*
 * Turns a raw profile into the general record and writes that record as JSON. Plain values are
 * copied by hand in GeneralFromRaw, while the TUIC section and the JSON forms go through the field
 * tables. A field added to a table therefore reaches the TUIC copy and the JSON unaided, but a new
 * general value also needs a line in GeneralFromRaw.
 */
#include "core/config/general.hpp"

#include "core/config/fields.hpp"

namespace core::config {

namespace json = boost::json;

General GeneralFromRaw(const RawConfig& raw) {
  General g;
  g.Inbound.Port = raw.Port;
  g.Inbound.SocksPort = raw.SocksPort;
  g.Inbound.RedirPort = raw.RedirPort;
  g.Inbound.TProxyPort = raw.TProxyPort;
  g.Inbound.MixedPort = raw.MixedPort;
  g.Inbound.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.Inbound.VmessConfig = raw.VmessConfig;
  g.Inbound.AllowLan = raw.AllowLan;
  g.Inbound.BindAddress = raw.BindAddress;
  g.Inbound.InboundTfo = raw.InboundTfo;
  // The list is stored twice: here for the TUN record and again in g.EBpf below.
  g.Inbound.Tun.RedirectToTun = raw.EBpf.RedirectToTun;
  // Filled by position, so the order must match the members of Controller.
  g.Controller = {raw.ExternalController, raw.ExternalControllerTLS, raw.ExternalUI, raw.Secret};
  g.Mode = raw.Mode;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.EBpf = raw.EBpf;
  g.GlobalClientFingerprint = raw.GlobalClientFingerprint;
  return g;
}

TuicServer TuicServerFromRaw(const RawTuicServer& raw) {
  TuicServer t;
  listener::config::CopyFields(raw, t, [](auto& r, auto f) { TuicServerFields(r, f); });
  return t;
}

// The sections a general record holds, for FieldsJSON: written by their own tables.
static json::object FieldSectionJSON(const Tun& t, bool report) {
  return listener::config::FieldsJSON(
      t, [](const Tun& r, auto f) { TunFields(r, f); }, report);
}

static json::object FieldSectionJSON(const TuicServer& t, bool report) {
  return listener::config::FieldsJSON(
      t, [](const TuicServer& r, auto f) { TuicServerFields(r, f); }, report);
}

json::object TunJSON(const Tun& t) { return FieldSectionJSON(t, false); }

json::object TuicServerJSON(const TuicServer& t) { return FieldSectionJSON(t, false); }

json::object GeneralJSON(const General& g) {
  // The final true asks for the report form, in which the sections also drop fields such as the
  // TUIC token; TunJSON and TuicServerJSON pass false and keep them.
  return listener::config::FieldsJSON(
      g, [](const General& r, auto f) { GeneralFields(r, f); }, true);
}

}  // namespace core::config
