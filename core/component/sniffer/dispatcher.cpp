#include "core/component/sniffer/dispatcher.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/log/log.hpp"

namespace core::component::sniffer {

namespace {

using constant::DNSMode;
using constant::Metadata;

const Error errAllFailed = Error::Sentinel("all sniffer failed");

std::string ipText(const std::optional<net::IP>& ip) { return ip ? ip->to_string() : "<nil>"; }

// The failure cache's key: the destination address (the zero address when there is none) and
// port, joined by a colon without brackets.
std::string destinationKey(const Metadata& m) {
  return (m.DstIP ? m.DstIP->to_string() : net::IP().to_string()) + ":" + m.DstPort;
}

std::optional<uint16_t> parsePort(const std::string& s) {
  uint16_t port = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, port);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return port;
}

bool contains(const DomainSetPtr& set, std::string_view host) { return set && set->Search(host) != nullptr; }

bool isIP(std::string_view s) { return net::ParseIP(s).has_value(); }

}  // namespace

Result<SnifferDispatcherPtr> NewSnifferDispatcher(const std::map<constant::sniffer::Type, SnifferConfig>& sniffers,
                                                  DomainSetPtr forceDomain, DomainSetPtr skipSNI, bool forceDnsMapping,
                                                  bool parsePureIp) {
  auto d = std::make_shared<SnifferDispatcher>();
  d->enable_ = true;
  d->forceDomain_ = std::move(forceDomain);
  d->skipSNI_ = std::move(skipSNI);
  d->skipList_ = common::cache::New<std::string, uint8_t>(common::cache::WithSize(skipListSize),
                                                          common::cache::WithAge(skipListAge));
  d->forceDnsMapping_ = forceDnsMapping;
  d->parsePureIp_ = parsePureIp;
  for (const auto& [kind, config] : sniffers) {
    auto s = NewSniffer(kind, config.OverrideDest, config.Ports);
    if (!s) {
      log::Errorln("Sniffer name[%s] is error", kind);
      return Fail(s.error());
    }
    d->sniffers_.emplace_back(std::move(*s), config);
  }
  return d;
}

Task<void> SnifferDispatcher::TCPSniff(net::BufferedConn& conn, Metadata& metadata) {
  // 1. Only records that lack a usable name, or whose name is forced, are sniffed.
  const bool sniff = (metadata.Host.empty() && parsePureIp_) || contains(forceDomain_, metadata.Host) ||
                     (metadata.DNSMode == DNSMode::Mapping && forceDnsMapping_);
  if (!sniff) co_return;

  auto port = parsePort(metadata.DstPort);
  if (!port) {
    log::Debugln("[Sniffer] Dst port is error");
    co_return;
  }

  // 2. Some sniffer must serve the port; its entry decides whether the host is overridden.
  auto fits = std::find_if(sniffers_.begin(), sniffers_.end(), [&](const auto& entry) {
    const NetWork n = entry.first->SupportNetwork();
    return (n == NetWork::TCP || n == NetWork::ALLNet) && entry.first->SupportPort(*port);
  });
  if (fits == sniffers_.end()) co_return;
  const bool overrideDest = fits->second.OverrideDest;

  // 3. Destinations that failed too often are not made to wait again.
  const std::string key = destinationKey(metadata);
  {
    std::shared_lock l(rwMux_);
    if (auto count = skipList_->Get(key); count && *count > skipThreshold) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key);
      co_return;
    }
  }

  auto host = co_await sniffDomain(conn, metadata);
  if (!host) {
    cacheSniffFailed(metadata);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%s] to [%s:%s]", ipText(metadata.SrcIP),
                 metadata.SrcPort, metadata.String(), metadata.DstPort);
    co_return;
  }

  if (contains(skipSNI_, *host)) {
    log::Debugln("[Sniffer] Skip sni[%s]", *host);
    co_return;
  }

  {
    std::shared_lock l(rwMux_);
    skipList_->Delete(key);
  }
  replaceDomain(metadata, *host, overrideDest);
}

Task<Result<std::string>> SnifferDispatcher::sniffDomain(net::BufferedConn& conn, const Metadata& metadata) {
  for (const auto& [s, config] : sniffers_) {
    if (s->SupportNetwork() != NetWork::TCP) continue;

    // The first pass waits for the client's first data; later sniffers find it buffered. The
    // deadline is a socket's, on the real monotonic clock.
    (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + sniffTimeout);
    auto first = co_await conn.Peek(1);
    (void)conn.SetReadDeadline({});
    if (first.data.empty()) {
      Error err = first.err.value_or(errAllFailed);
      if (err != common::errors::ErrEOF) {
        cacheSniffFailed(metadata);
        log::Errorln("[Sniffer] [%s] may not have any sent data, Consider adding skip", ipText(metadata.DstIP));
        // A client that is silent waits for the server to speak first: the connection goes
        // on unsniffed. Any other failure has broken the connection already.
        if (!common::errors::IsTimeout(err)) (void)conn.Close();
      }
      co_return Fail(err);
    }

    // Only what the first data brought is looked at; nothing more is waited for.
    auto all = co_await conn.Peek(conn.Buffered());
    if (all.err) {
      log::Debugln("[Sniffer] the data length not enough");
      continue;
    }

    auto host = s->SniffTCP(all.data);
    if (host && !isIP(*host) && validHostName(*host)) co_return std::move(*host);
  }
  co_return Fail(errAllFailed);
}

void SnifferDispatcher::cacheSniffFailed(const Metadata& metadata) {
  const std::string key = destinationKey(metadata);
  std::unique_lock l(rwMux_);
  const uint8_t count = skipList_->Get(key).value_or(0);
  skipList_->Set(key, static_cast<uint8_t>(std::min<int>(count + 1, skipThreshold + 1)));
}

void SnifferDispatcher::replaceDomain(Metadata& metadata, const std::string& host, bool overrideDest) {
  metadata.SniffHost = host;
  if (overrideDest) metadata.Host = host;
  metadata.DNSMode = DNSMode::Normal;
  log::Debugln("[Sniffer] Sniff TCP [%s]-->[%s] success, replace domain [%s]-->[%s]", metadata.SourceDetail(),
               metadata.RemoteAddress(), metadata.Host, host);
}

}  // namespace core::component::sniffer
