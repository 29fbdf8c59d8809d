/*
 * Turns an option name and a text into an option value by searching a small table that pairs names
 * with an empty value of their type. The empty value does the lookup itself, so its type decides
 * which texts are accepted, and it is also the result when the text is not found. The OrDefault
 * variants call the plain ones and swap an invalid result for its type's default.
 */
#include "cmd/parser/parser.hpp"

#include "cmd/autosys/autosys.hpp"
#include "cmd/breaker/breaker.hpp"
#include "cmd/cron/cron.hpp"
#include "cmd/hotkey/hotkey.hpp"
#include "cmd/protocol/protocol.hpp"
#include "cmd/proxy/proxy.hpp"
#include "cmd/startup/startup.hpp"
#include "cmd/task/option.hpp"
#include "log/log.hpp"
#include "mixin/dns/dns.hpp"
#include "mixin/general/general.hpp"
#include "mixin/tun/tun.hpp"

namespace tray::cmd::parser {

namespace {

template <class Family, size_t N>
Family valueOf(const std::pair<std::string_view, Family> (&types)[N], std::string_view name, std::string_view text) {
  for (const auto& [n, empty] : types) {
    if (n == name) return empty.Lookup(text).value_or(empty);
  }
  // An unknown name is logged and gives a value tied to no option; the OrDefault callers then ask
  // that value for its default.
  log::Errorln("[%s] command \"%s\" is not support\n", "cmd.parser", name);
  return Family();
}

}  // namespace

GeneralType GetCmdValue(std::string_view name, std::string_view text) {
  static const std::pair<std::string_view, GeneralType> types[] = {
      {"cron", cron::Type()},       {"task", task::Type()},         {"proxy", proxy::Type()},
      {"hotkey", hotkey::Type()},   {"autosys", autosys::Type()},   {"breaker", breaker::Type()},
      {"startup", startup::Type()}, {"protocol", protocol::Type()},
  };
  return valueOf(types, name, text);
}

GeneralType GetCmdOrDefaultValue(std::string_view name, std::string_view text) {
  auto v = GetCmdValue(name, text);
  return v.IsValid() ? v : v.GetDefault();
}

mixin::GeneralType GetMixinValue(std::string_view name, std::string_view text) {
  static const std::pair<std::string_view, mixin::GeneralType> types[] = {
      {"dns", mixin::dns::Type()},
      {"tun", mixin::tun::Type()},
      {"general", mixin::general::Type()},
  };
  return valueOf(types, name, text);
}

mixin::GeneralType GetMixinOrDefaultValue(std::string_view name, std::string_view text) {
  auto v = GetMixinValue(name, text);
  return v.IsValid() ? v : v.GetDefault();
}

}  // namespace tray::cmd::parser
