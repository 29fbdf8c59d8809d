// The body of the controller's PATCH "/configs": the general settings it may change, decoded
// and checked before anything changes. The keys and value forms come from the general field
// table (fields.hpp), the same table the profile reader and the controller's JSON walk.
//
//   auto p = DecodeGeneralPatch(body, listener::LastTunConf(), listener::LastTuicConf());
//   if (!p) return 400;                       // a wrong JSON type, mode, level, stack or prefix
//   if (p->AllowLan) SetAllowLan(*p->AllowLan);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/listener/config/records.hpp"
#include "core/log/level.hpp"
#include "core/tunnel/mode.hpp"

namespace core::config {

// Every member is set exactly when the body holds its key. "tun" and "tuic-server" are the
// last applied sections with the body's keys laid over them ("enable" always from the body).
struct GeneralPatch {
  std::optional<int64_t> Port, SocksPort, RedirPort, TProxyPort, MixedPort;
  std::optional<listener::config::Tun> Tun;
  std::optional<listener::config::TuicServer> TuicServer;
  std::optional<std::string> ShadowSocksConfig, VmessConfig;
  std::optional<bool> AllowLan;
  std::optional<std::string> BindAddress;
  std::optional<tunnel::TunnelMode> Mode;
  std::optional<log::LogLevel> LogLevel;
  std::optional<bool> IPv6;
  std::optional<std::string> Interface;
  std::optional<bool> TCPConcurrent;
  std::optional<bool> Sniffing;
};

// nullopt when the body is not an object or any key it holds has a wrong type or value.
std::optional<GeneralPatch> DecodeGeneralPatch(const boost::json::value& body, const listener::config::Tun& lastTun,
                                               const listener::config::TuicServer& lastTuic);

// Reads optional keys of a JSON object with their JSON types checked; the first mismatch
// marks the whole body invalid.
class JSONFields {
 public:
  explicit JSONFields(const boost::json::object& o) : o_(o) {}
  bool ok() const { return ok_; }
  bool has(std::string_view key) const { return find(key) != nullptr; }

  std::optional<int64_t> integer(std::string_view key);
  std::optional<uint32_t> u32(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<std::string> text(std::string_view key);
  std::optional<std::vector<std::string>> texts(std::string_view key);
  std::optional<std::vector<listener::config::ListenPrefix>> prefixes(std::string_view key);
  // A list of integers each within N's range.
  template <class N>
  std::optional<std::vector<N>> numbers(std::string_view key);
  const boost::json::object* object(std::string_view key);
  void invalid() { ok_ = false; }

 private:
  template <class T, class Read>
  std::optional<std::vector<T>> list(std::string_view key, Read read);
  const boost::json::value* find(std::string_view key) const;

  const boost::json::object& o_;
  bool ok_ = true;
};

}  // namespace core::config
