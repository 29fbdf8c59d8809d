// Which local program owns a connection, for the rules that match a process name or path.
//
//   auto owner = FindProcessName("tcp", metadata.SrcIP, metadata.SrcPort);
//   if (owner) { meta.ProcessPath = owner->Path; meta.Uid = owner->Uid; }
//
// Linux asks the kernel's socket table (sock_diag) for the socket bound to the source address
// and port, finds the process holding it through /proc/*/fd and reads its executable path;
// Windows searches the system's TCP or UDP connection table (see windows_table.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <yaml-cpp/node/node.h>

#include "core/common/errors/errors.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/task/runtime.hpp"

namespace core::component::process {

namespace net = common::net;

extern const Error ErrInvalidNetwork;  // "invalid network"
extern const Error ErrNotFound;        // "process not found"

// When the tunnel looks processes up: "always", "off" or "strict" (the default).
class FindProcessMode {
 public:
  // Lower-cases the text; "invalid find process mode" for any other word (value unchanged).
  Status Set(std::string_view text);
  bool Always() const { return mode_ == "always"; }
  bool Off() const { return mode_ == "off"; }
  const std::string& String() const { return mode_; }

  // Decoding from a configuration: the value must be a text, which goes through Set.
  Status UnmarshalYAML(const YAML::Node& node);
  Status UnmarshalJSON(const boost::json::value& value);

  friend bool operator==(const FindProcessMode&, const FindProcessMode&) = default;

 private:
  std::string mode_ = "strict";
};

struct ProcessOwner {
  uint32_t Uid = 0;  // the socket's owner on Linux; always 0 on Windows
  std::string Path;  // the executable's full path
};

// The owner of the local socket of network "tcp" or "udp" bound to the source address and port.
// A TCP socket counts only while established; a UDP socket bound to the unspecified address
// matches any source address. ErrInvalidNetwork for other networks, ErrNotFound when no socket
// or no process matches, the system's error when the executable cannot be read.
Result<ProcessOwner> FindProcessName(std::string_view network, const std::optional<net::IP>& srcIP, uint16_t srcPort);

// FindProcessName for a task on an io thread: the lookup (a walk of the socket table and of
// every process's open files) runs on the blocking pool, and its outcome, found or not, is kept
// for lookupCacheTime by network and source port (and address), so the connections of one
// client port cost one walk.
inline constexpr std::chrono::seconds lookupCacheTime{2};
common::task::Task<Result<ProcessOwner>> LookupProcess(std::string network, std::optional<net::IP> srcIP,
                                                       uint16_t srcPort);
// Forgets the kept outcomes (tests).
void ClearLookupCache();

// The platform's lookup behind FindProcessName (process_linux.cpp, process_windows.cpp).
Result<ProcessOwner> findProcessName(std::string_view network, const std::optional<net::IP>& srcIP, uint16_t srcPort);

}  // namespace core::component::process
