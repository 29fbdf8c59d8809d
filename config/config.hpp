// The tray's own settings: the interface language, the command options, the current profile
// and the overlay switches, kept in ConfigDir/config.yaml. The store and the file are used
// together under one lock; every change rewrites the whole file through a temporary file that
// is renamed into place, so no reader and no crash ever leaves a half-written file.
//
//   config::LoadConfig();                          // start-up: read, repair, or create
//   config::SetCmd(cmd::autosys::Type("on"));      // stored as cmd.autosys and saved
//   if (config::IsMixinPositive("tun")) ...        // reads, writes back, saves
//   auto lang = config::Get("lang");               // std::optional<Value>
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/autosys/autosys.hpp"
#include "cmd/breaker/breaker.hpp"
#include "cmd/cron/cron.hpp"
#include "cmd/hotkey/hotkey.hpp"
#include "cmd/protocol/protocol.hpp"
#include "cmd/proxy/proxy.hpp"
#include "cmd/startup/startup.hpp"
#include "core/common/clock/clock.hpp"
#include "core/common/errors/errors.hpp"
#include "core/common/value/value.hpp"
#include "mixin/dns/dns.hpp"
#include "mixin/general/general.hpp"
#include "mixin/tun/tun.hpp"

namespace tray::config {

using core::common::value::Value;

// The version named in the settings file's header.
inline constexpr std::string_view kVersion = "v0.2.2";

struct CmdConfig {
  cmd::cron::Type Cron{"on"};
  cmd::proxy::Type Proxy{"rule"};
  cmd::startup::Type Startup{"off"};
  cmd::autosys::Type Autosys{"off"};
  cmd::breaker::Type Breaker{"off"};
  cmd::protocol::Type Protocol{"off"};
  cmd::hotkey::Type Hotkey{"off"};
};

struct MixinConfig {
  mixin::general::Type General{"off"};
  mixin::tun::Type Tun{"off"};
  mixin::dns::Type Dns{"off"};
};

// The settings record; made by default it is the default record of a new file.
struct Config {
  std::string Lang = "en";
  CmdConfig Cmd;
  std::string Profile = "config";
  MixinConfig Mixin;
};

// The record as a mapping in the record's order: lang, cmd (cron ... hotkey), profile, mixin.
Value ToMapping(const Config& c);
// The settings file's text: the header at local time now, then the YAML of the mapping, keys
// in the order the mapping holds them; "on" and "off" in double quotes.
std::string Render(const Value& mapping, core::common::clock::WallTime now);

// Shows the fatal start-up message to the user (the tray's notifications install it); logging
// is done besides.
void SetFatalNotifier(std::function<void(const std::string&)> notify);

// The settings store over one file.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // Reads the file, then repairs or creates it (InitConfig). An existing file that is not a
  // YAML mapping is an error ("While parsing config: ..."); the store then holds nothing.
  core::Status LoadConfig();
  // Brings the file into a sound state and loads it.
  void InitConfig();
  // Writes the header and the record, in record order.
  void SaveConfig(const Config& c);
  // Writes the header and the whole store, keys sorted by name at each level.
  void SaveConfig();

  // Sets the dotted key ("cmd.cron", any letter case) and saves the whole store.
  void Set(std::string_view key, Value v);
  // The stored value of the dotted key (its first letter lower-cased, then any letter case).
  std::optional<Value> Get(std::string_view key) const;
  // The setting "profile" as text; empty when it is missing.
  std::string GetProfile() const;

  // Stores the option's text under "cmd." + its name (its type default when it is not valid)
  // and saves. Never fails.
  core::Status SetCmd(const cmd::GeneralType& v);
  core::Status SetMixin(const mixin::GeneralType& v);
  // Whether the stored option is switched on; an unknown text counts as the type default. The
  // value read is written back and the file saved, every time. False when nothing is stored.
  bool IsCmdPositive(std::string_view name);
  bool IsMixinPositive(std::string_view name);

 private:
  core::Status readLocked();
  void saveLocked(const Value& mapping);
  void setLocked(std::string_view key, Value v);
  std::optional<Value> getLocked(std::string_view key) const;
  void initLocked();
  template <class Parse>
  bool isPositive(std::string_view family, std::string_view name, Parse parse);

  const std::string path_;
  mutable std::mutex mu_;  // guards data_ and every write of the file
  Value data_;             // the settings as read from the file and set since, keys lower-case
};

// The process's store, over ConfigDir/config.yaml.
Store& Default();

// LoadConfig of the process's store; an unreadable file shows and logs
// "[config] Fatal error config file: <error> " and ends the program (exit code 1).
void LoadConfig();
void InitConfig();
void SaveConfig();
void SaveConfig(const Config& c);
void Set(std::string_view key, Value v);
std::optional<Value> Get(std::string_view key);
std::string GetProfile();
core::Status SetCmd(const cmd::GeneralType& v);
core::Status SetMixin(const mixin::GeneralType& v);
bool IsCmdPositive(std::string_view name);
bool IsMixinPositive(std::string_view name);

}  // namespace tray::config
