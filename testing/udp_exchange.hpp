// Datagram helpers for adapter tests: a DNS question to send through a packet connection and
// the wait for its answer (the question itself: DNSQuery in proxy_peers.hpp).
//
//   auto pc = co_await adapter->ListenPacketContext(ctx, udpMeta("127.0.0.1", dnsPort), {});
//   auto answer = testing_support::Exchange(**pc, testing_support::DNSQuery("a.test", 0x1234), dns);
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/net/conn.hpp"
#include "core/constant/metadata.hpp"

namespace testing_support {

// A UDP association through the SOCKS5 port socksPort on 127.0.0.1 to ip:port, made by our own
// SOCKS5 client (dig and curl speak no SOCKS5 UDP).
core::Result<core::common::net::PacketConnPtr> Socks5Associate(uint16_t socksPort, const std::string& ip,
                                                               uint16_t port);

// A UDP destination given by IP text and port.
core::constant::MetadataPtr UdpMeta(const std::string& ip, uint16_t port);

// The next datagram on pc, waiting at most 10 seconds: its payload and sender.
core::Result<std::pair<std::vector<uint8_t>, core::common::net::AddrPort>> ReadOne(core::common::net::PacketConn& pc);

// Sends one datagram through pc and waits for the answer (from a thread outside the pool).
core::Result<std::pair<std::vector<uint8_t>, core::common::net::AddrPort>> Exchange(core::common::net::PacketConn& pc,
                                                                                    const std::vector<uint8_t>& out,
                                                                                    core::common::net::AddrPort to);

}  // namespace testing_support
