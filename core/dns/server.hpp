// The DNS server: answers queries on the configured listen address through the handler chain,
// over UDP and over TCP on the same address and port. There is at most one in the process;
// every application of the DNS settings calls ReCreateServer.
//
//   ReCreateServer("127.0.0.1:1053", resolver, enhancer);   // listening, or an error logged
//   ReCreateServer("127.0.0.1:1053", newResolver, e);        // same address: only the chain changes
//   ReCreateServer("", nullptr, nullptr);                    // off
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/common/net/addr.hpp"
#include "core/dns/middleware.hpp"

namespace core::dns {

// How long an idle TCP client connection is kept, and how long a TCP query may take to arrive.
inline constexpr std::chrono::seconds kTCPIdleTimeout{10};
// UDP queries waiting for an upstream at one time; further ones are dropped (their clients ask
// again), so a flood of unknown names cannot pile up tasks without bound.
inline constexpr int kMaxPendingUDP = 4096;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the chain; queries already being answered finish with the one they started with.
  // quick (optional) tells which queries the chain answers without waiting.
  void SetHandler(handler h, quickCheck quick = {});
  // One reply to a query received as wire bytes, packed; none when the query does not parse or
  // carries no id to answer. A failure of the chain is answered with server failure (rcode 2).
  // Over UDP a reply beyond the client's limit (512 bytes, or its EDNS size) is cut to its
  // header and question with TC set, so the client asks again over TCP.
  Task<std::optional<std::vector<uint8_t>>> ServeDNS(std::span<const uint8_t> query, bool udp);
  // The same for a parsed query.
  Task<std::optional<std::vector<uint8_t>>> Serve(std::shared_ptr<Msg> query, bool udp);
  // The chain answers query without waiting for an upstream.
  bool AnswersAtOnce(const Msg& query) const;

  // Starts serving on addr (UDP and TCP); the local address bound.
  Result<common::net::AddrPort> Start(const common::net::AddrPort& addr);
  // Stops serving; idempotent.
  void Shutdown();

  struct State;

 private:
  struct chain {
    handler h;
    quickCheck quick;
  };
  std::atomic<std::shared_ptr<const chain>> chain_;
  std::shared_ptr<State> state_;
};

// Applies the DNS server setting (see the header comment): the same address with a resolver
// swaps the chain only; any other call stops the running server first; an empty address leaves
// it off; a port that is empty or "0" leaves it off silently; a start failure is logged as
// "Start DNS server error: %s" and leaves it off.
void ReCreateServer(const std::string& addr, DNSResolverPtr r, EnhancerPtr e);

// The address the server was asked to listen on ("" while off), and the one it bound.
std::string ServerAddr();
std::optional<common::net::AddrPort> ServerBoundAddr();

}  // namespace core::dns
