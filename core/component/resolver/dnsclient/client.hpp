// The process's own stub resolver: A and AAAA questions to the name servers of resolv.conf,
// over UDP with TCP on truncation, through a replaceable dial function. The resolver front
// falls back to Default() when no DNS resolver is configured.
//
//   auto ips = co_await dnsclient::Default().LookupIP(ctx, "example.org");
//   dnsclient::Default().SetDial(myDial);   // e.g. bind name-server sockets to an interface
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock/clock.hpp"
#include "core/common/net/addr.hpp"
#include "core/component/resolver/dnsclient/exchange.hpp"

namespace core::component::resolver::dnsclient {

struct Config {
  std::vector<std::string> servers;                            // "ip:port", tried in order
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};  // per question and server
  int attempts = 2;                                            // rounds over the servers
};

// Reads "nameserver" lines and the "timeout:" and "attempts:" options; without any usable
// name server the local ones (127.0.0.1 and ::1, port 53) are used.
Config ParseResolvConf(std::string_view text);

class Client {
 public:
  // Name servers from the file at path, read again whenever the file changes.
  explicit Client(std::string resolvConfPath = "/etc/resolv.conf");
  // A fixed configuration (tests, callers with their own servers).
  explicit Client(Config fixed);

  // Replaces the function that opens name-server connections; an empty function restores
  // PlainDial. Safe while lookups run: each lookup uses the function it started with.
  void SetDial(DialFunc dial);

  // Addresses of host for one family, or both (IPv4 first). A name that does not exist fails
  // with "lookup NAME on SERVER: no such host"; a name without addresses of the family gives
  // an empty list. An IP literal answers itself when its family fits.
  Task<Result<std::vector<common::net::IP>>> LookupIPv4(Context ctx, std::string host);
  Task<Result<std::vector<common::net::IP>>> LookupIPv6(Context ctx, std::string host);
  Task<Result<std::vector<common::net::IP>>> LookupIP(Context ctx, std::string host);

  // Uses cfg instead of the file from now on; none goes back to the file.
  void SetConfig(std::optional<Config> cfg);

  // The configuration the next lookup uses. The file is looked at (its modification time) at
  // most once per kRecheck, never per lookup; a change shows within that time.
  Config CurrentConfig();
  static constexpr std::chrono::seconds kRecheck{5};

 private:
  Task<Result<std::vector<common::net::IP>>> lookup(Context ctx, std::string host, uint16_t qtype);

  std::string path_;
  std::atomic<std::shared_ptr<const Config>> fixed_;
  std::atomic<std::shared_ptr<const DialFunc>> dial_;
  // The file's configuration as last read, replaced as a whole.
  struct fileState {
    Config config;
    std::optional<std::filesystem::file_time_type> mtime;  // none: the file was missing
    common::clock::TimePoint checked;                      // when the file was last looked at
  };
  std::atomic<std::shared_ptr<const fileState>> file_;
  std::mutex reloadMu_;  // one caller looks at the file; the others use what is there
};

// The process-wide client behind the resolver front's last fallback.
Client& Default();

}  // namespace core::component::resolver::dnsclient
