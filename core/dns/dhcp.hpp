// The upstream client of a "dhcp" server entry: the DNS servers that the DHCP server of the
// named interface announces, asked as plain UDP servers bound to that interface. Discovery
// runs in the background on its own schedule; queries wait for the first one only.
//
//   auto c = NewDHCPClient("eth0");
//   auto reply = co_await c->ExchangeContext(ctx, query);   // learns the servers first
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/dns/client.hpp"

namespace core::dns {

struct DHCPTiming {
  Duration IfaceCheck = std::chrono::seconds(20);  // the interface is looked at no more often
  Duration Renewal = std::chrono::hours(1);        // a new discovery at the latest after this
  Duration Discovery = std::chrono::seconds(60);   // one discovery's own limit
  Duration Exchange = std::chrono::seconds(5);     // one query, the wait for a discovery included
};

// Learns the DNS servers of an interface; ResolveDNSFromDHCP unless a test says otherwise.
using DHCPDiscoverFunc = std::function<Task<Result<std::vector<IP>>>(Context ctx, std::string ifaceName)>;

ClientPtr NewDHCPClient(std::string ifaceName, const Tuning& tuning = {}, DHCPTiming timing = {},
                        DHCPDiscoverFunc discover = nullptr);

}  // namespace core::dns
