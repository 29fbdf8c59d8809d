// The sniffer dispatcher: for each TCP connection that should be sniffed, waits up to one
// second for the client's first data, runs the sniffers over it and writes the name found into
// the connection record.
//
//   auto d = NewSnifferDispatcher({{sniffer::Type::TLS, {.OverrideDest = true}}}, force, skip, false, true);
//   co_await (*d)->TCPSniff(*bufferedConn, *metadata);   // metadata.SniffHost set when found
//
// A dispatcher is built once per configuration and then only read; any number of connection
// tasks may sniff through it at once. Destinations whose sniffs keep failing are skipped for a
// while so that they stop paying the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/cache/cache.hpp"
#include "core/common/net/bufferedconn.hpp"
#include "core/component/sniffer/sniffer.hpp"
#include "core/component/trie/domain.hpp"

namespace core::component::sniffer {

namespace net = common::net;
using common::task::Task;
using DomainSet = trie::DomainTrie<std::monostate>;
using DomainSetPtr = std::shared_ptr<const DomainSet>;

struct SnifferConfig {
  bool OverrideDest = false;  // also replace the record's Host with the sniffed name
  PortRanges Ports;           // the ports the sniffer serves; none means its default port
};

// How long a connection waits for the client's first data, once per connection.
inline constexpr std::chrono::seconds sniffTimeout{1};
// The failure cache: destinations kept, and seconds an entry lives after its last failure.
inline constexpr int64_t skipListSize = 128;
inline constexpr int64_t skipListAge = 600;
// A destination with more recorded failures than this is not sniffed; counts stop one above.
inline constexpr uint8_t skipThreshold = 5;

class SnifferDispatcher {
 public:
  // An empty, disabled dispatcher: it sniffs nothing.
  SnifferDispatcher() = default;
  SnifferDispatcher(const SnifferDispatcher&) = delete;
  SnifferDispatcher& operator=(const SnifferDispatcher&) = delete;

  bool Enable() const { return enable_; }

  // Sniffs one connection when its record asks for it and rewrites the record on success.
  // Never fails: every failure ends in a log line and an unchanged record. A client that sends
  // nothing within the time limit leaves the connection open and unsniffed, so protocols in
  // which the server speaks first still work on sniffed ports.
  Task<void> TCPSniff(net::BufferedConn& conn, constant::Metadata& metadata);

 private:
  friend Result<std::shared_ptr<SnifferDispatcher>> NewSnifferDispatcher(
      const std::map<constant::sniffer::Type, SnifferConfig>&, DomainSetPtr, DomainSetPtr, bool, bool);

  using FailureCache = common::cache::LruCache<std::string, uint8_t>;

  // The first sniffer's name that is a host name and not an address.
  Task<Result<std::string>> sniffDomain(net::BufferedConn& conn, const constant::Metadata& metadata);
  void cacheSniffFailed(const constant::Metadata& metadata);
  static void replaceDomain(constant::Metadata& metadata, const std::string& host, bool overrideDest);

  bool enable_ = false;
  std::vector<std::pair<SnifferPtr, SnifferConfig>> sniffers_;
  DomainSetPtr forceDomain_;
  DomainSetPtr skipSNI_;
  std::unique_ptr<FailureCache> skipList_;
  // Makes the read-modify-write of a failure count exclusive; look-ups and removals share it.
  std::shared_mutex rwMux_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
};
using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

// A dispatcher with one sniffer per entry. forceDomain: hosts sniffed even when the record has
// a name; skipSNI: sniffed names that are ignored (either may be null for none). With an
// unsupported kind, logs "Sniffer name[%s] is error" and fails with ErrUnsupportedSniffer; the
// caller then installs an empty dispatcher (SnifferDispatcher{}).
Result<SnifferDispatcherPtr> NewSnifferDispatcher(const std::map<constant::sniffer::Type, SnifferConfig>& sniffers,
                                                  DomainSetPtr forceDomain, DomainSetPtr skipSNI, bool forceDnsMapping,
                                                  bool parsePureIp);

}  // namespace core::component::sniffer
