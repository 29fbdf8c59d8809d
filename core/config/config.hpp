// The whole parsed configuration, built completely before anything is applied.
//
//   auto cfg = config::Parse(bytes);   // Result<std::unique_ptr<Config>>; the first error otherwise
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/component/sniffer/dispatcher.hpp"
#include "core/config/dns.hpp"
#include "core/config/general.hpp"
#include "core/config/proxies.hpp"
#include "core/config/sections.hpp"
#include "core/constant/listener.hpp"
#include "core/rules/provider/provider.hpp"

namespace core::config {

struct Sniffer {
  bool Enable = false;
  std::map<constant::sniffer::Type, component::sniffer::SnifferConfig> Sniffers;
  component::sniffer::DomainSet Reverses;  // never filled by the parser
  component::sniffer::DomainSetPtr ForceDomain;
  component::sniffer::DomainSetPtr SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

struct Config {
  config::General General;
  config::IPTables IPTables;
  config::DNS DNS;
  config::Experimental Experimental;
  std::shared_ptr<const config::Hosts> Hosts;  // shared with the resolver once applied
  config::Profile Profile;
  std::vector<constant::RulePtr> Rules;
  rules::SubRulesPtr SubRules;
  std::vector<component::auth::AuthUser> Users;
  tunnel::ProxyTable Proxies;
  adapter::outboundgroup::ProviderTable Providers;
  std::map<std::string, rules::provider::RuleSetProviderPtr, std::less<>> RuleProviders;
  std::map<std::string, constant::InboundListenerPtr> Listeners;  // named listeners, built, not started
  std::vector<listener::config::Tunnel> Tunnels;
  config::Sniffer Sniffer;
  config::TLS TLS;
};

Result<std::unique_ptr<Config>> ParseRawConfig(const RawConfig& raw);
Result<std::unique_ptr<Config>> Parse(std::string_view document);

Result<config::Sniffer> parseSniffer(const RawSniffer& raw);

}  // namespace core::config
