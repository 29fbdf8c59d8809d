// The TUN device: a virtual network interface whose IP packets the program reads and writes.
// On Linux it is a /dev/net/tun device configured over rtnetlink; auto-route sends traffic into
// it through a policy-routing table of its own, and strict route adds an nftables table of its
// own that keeps other programs' DNS (and, without an IPv6 address, their IPv6) off the other
// interfaces. Everything it adds is removed on Close, and what a crashed run left behind is
// removed when the next one opens the same device.
//
//   auto dev = tunstack::Open({.Name = "Zeph", .Inet4Address = {prefix}, .MTU = 9000, .AutoRoute = true});
//   auto n = (*dev)->Read(buf, info);         // one packet; blocks the calling thread
//   (*dev)->Write(reply);                     // from any thread
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/nnip/nnip.hpp"
#include "core/common/task/runtime.hpp"

namespace tunstack {

using core::Error;
using core::Result;
using core::Status;
using core::common::nnip::Prefix;
using core::common::task::Task;

class DefaultInterfaceMonitor;

// User ids, first and last, both inclusive.
struct UIDRange {
  uint32_t Start = 0;
  uint32_t End = 0;
  friend bool operator==(const UIDRange&, const UIDRange&) = default;
};

struct Options {
  std::string Name;
  std::vector<Prefix> Inet4Address;
  std::vector<Prefix> Inet6Address;
  uint32_t MTU = 0;
  bool AutoRoute = false;
  bool StrictRoute = false;
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  // Carried for other platforms; unused on this one.
  std::vector<UIDRange> IncludeUID;
  std::vector<UIDRange> ExcludeUID;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::shared_ptr<DefaultInterfaceMonitor> InterfaceMonitor;
  // TCP segmentation and checksum offload: the device then moves segments of up to 64 KiB
  // with PacketInfo, instead of one packet of at most the MTU each.
  bool Offload = true;
  // The policy-routing table of auto-route; 0 takes kDefaultTable.
  int TableIndex = 0;
  // Sockets of the program itself carry this firewall mark: with auto-route their traffic
  // keeps to the main table, and strict route lets it pass. 0: none.
  uint32_t ProtectMark = 0;
};

// What the kernel says of a packet beside its bytes on a device with offloads: a TCP segment
// larger than the MTU that is cut into packets on the way on (gsoType, gsoSize), and a transport
// checksum still to be filled in (kNeedsChecksum: the field holds the pseudo-header sum only).
// The zero value: a plain packet with its checksums done.
struct PacketInfo {
  static constexpr uint8_t kNeedsChecksum = 1;
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
  bool NeedsChecksum() const { return flags & kNeedsChecksum; }
};

inline constexpr int kDefaultTable = 2022;
// The rules of auto-route: the program's own marked traffic, the main table without its default
// routes, then the device's table.
inline constexpr uint32_t kRulePriority = 9000;

class Tun {
 public:
  virtual ~Tun() = default;
  // The next packet into buf, waiting on the calling thread (the stack's packet loop has one
  // of its own); ErrClosed once the device is closed, also for a read waiting then.
  virtual Result<size_t> Read(std::span<uint8_t> buf, PacketInfo& info) = 0;
  // One packet, from any thread without waiting: the length taken, or 0 when the device's
  // queue is full and the packet was dropped. info as Read gave it for a packet written back.
  virtual Result<size_t> Write(std::span<const uint8_t> packet, const PacketInfo& info = {}) = 0;
  // Removes the device with its routes, rules and filters, once the reads and writes under way
  // have left. Idempotent; never fails.
  virtual Status Close() = 0;
  virtual const Options& GetOptions() const = 0;
};
using TunPtr = std::shared_ptr<Tun>;

// Creates and configures the device.
Result<TunPtr> Open(const Options& options);

// The name of the program's network objects (the nftables table of strict route is named
// after it and the device); set once at start-up.
void SetAdapterTunnelType(std::string name);
std::string AdapterTunnelType();

// Whether the kernel would take name for an interface of this program: 1 to 15 letters,
// digits, '-', '_' or '.'.
bool ValidDeviceName(const std::string& name);

}  // namespace tunstack
