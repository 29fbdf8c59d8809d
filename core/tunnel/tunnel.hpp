// The tunnel: the queues every listener feeds, the tables of the applied configuration, the
// routing mode, and the roads that carry each TCP connection and UDP packet through the
// chosen proxy.
//
//   tunnel::Start();                                      // once, at program start
//   co_await tunnel::TCPIn()->Send(connContext);          // a listener
//   tunnel::UpdateRules(rules, subRules, ruleProviders);  // the executor
//   tunnel::SetMode(tunnel::TunnelMode::Global);
//
// Every table is an immutable snapshot swapped whole: a connection keeps the tables it took
// when its matching began, and no lock is held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/component/nat/table.hpp"
#include "core/component/sniffer/dispatcher.hpp"
#include "core/constant/listener.hpp"
#include "core/constant/provider/interface.hpp"
#include "core/rules/common/base.hpp"
#include "core/rules/common/ipcidr.hpp"
#include "core/rules/index.hpp"
#include "core/tunnel/mode.hpp"
#include "core/tunnel/proxies.hpp"

namespace core::tunnel {

using RuleProviderTable = std::map<std::string, constant::provider::RuleProviderPtr, std::less<>>;

// The rule tables of one configuration, with the index over the default list.
struct RuleTables {
  std::vector<constant::RulePtr> rules;
  rules::common::SubRulesPtr subRules;
  RuleProviderTable ruleProviders;
  std::shared_ptr<const rules::RuleIndex> index;
};
using RuleTablesPtr = std::shared_ptr<const RuleTables>;

// Replaces the rule list, the sub-rule lists and the rule providers together.
void UpdateRules(std::vector<constant::RulePtr> rules, rules::common::SubRulesPtr subRules,
                 RuleProviderTable ruleProviders);
RuleTablesPtr Rules();

// Installs the sniffer (null for none); sniffing follows its enable flag.
void UpdateSniffer(component::sniffer::SnifferDispatcherPtr dispatcher);
// Switches sniffing while an enabled dispatcher is installed; otherwise nothing changes.
void SetSniffing(bool on);
bool SniffingEnable();

void SetMode(TunnelMode m);
TunnelMode Mode();
// "always", "off", anything else acts as strict.
void SetFindProcessMode(std::string_view mode);
// The fake-address range, which hosts entries may not point into.
void SetFakeIPRange(std::optional<rules::common::Prefix> range);
std::optional<rules::common::Prefix> FakeIPRange();

// Capacity of each queue.
inline constexpr size_t queueSize = 200;
// The sending sides of the queues; listeners wait on a full TCP queue and drop packets on a
// full UDP queue.
constant::TCPQueue TCPIn();
constant::UDPQueue UDPIn();
std::shared_ptr<component::nat::Table> NatTable();

// Starts the dispatcher, the UDP workers and the statistics ticker; later calls do nothing.
void Start();

// How long a UDP session lives without traffic; settable for tests.
extern std::atomic<std::chrono::nanoseconds> udpTimeout;
// The limits of every relayed TCP connection: once one side has ended its stream, the other may
// go at most tcpHalfCloseLinger without moving a byte (60 s); and, when not zero, both together
// at most tcpIdleTimeout (zero by default: no limit).
extern std::atomic<std::chrono::nanoseconds> tcpHalfCloseLinger;
extern std::atomic<std::chrono::nanoseconds> tcpIdleTimeout;

}  // namespace core::tunnel
