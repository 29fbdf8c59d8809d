// The sniffers: read the server name from a client's first bytes, the server name of a TLS
// ClientHello or the Host header of a plain HTTP request.
//
//   auto s = NewSniffer(sniffer::Type::TLS, /*overrideDest=*/true, {});   // port 443
//   if (auto host = (*s)->SniffTCP(firstBytes)) use(*host);
//
// The parsers only look at the bytes they are given and check every length against what is
// left; they never read past the span.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.hpp"
#include "core/common/utils/range.hpp"
#include "core/constant/metadata.hpp"
#include "core/constant/sniffer/sniffer.hpp"

namespace core::component::sniffer {

using constant::NetWork;
using constant::sniffer::Sniffer;
using constant::sniffer::SnifferPtr;
using PortRange = common::utils::Range<uint16_t>;
using PortRanges = std::vector<PortRange>;

extern const Error ErrNoClue;              // "not enough information for making a decision"
extern const Error errNotTLS;              // "not TLS header"
extern const Error errNotClientHello;      // "not client hello"
extern const Error ErrNotHTTPMethod;       // "not an HTTP method"
extern const Error ErrHostIsIP;            // "host is ip"
extern const Error ErrUnsupportedSniffer;  // "unsupported sniffer"

// The port list and network every sniffer carries. On its own it recognises nothing.
class BaseSniffer : public Sniffer {
 public:
  BaseSniffer(PortRanges ports, NetWork network) : ports_(std::move(ports)), supportNetworkType_(network) {}
  // "unknown"
  std::string Protocol() const override { return "unknown"; }
  // Fails with "TODO".
  Result<std::string> SniffTCP(std::span<const uint8_t> bytes) const override;
  NetWork SupportNetwork() const override { return supportNetworkType_; }
  // Some range holds the port (ends included).
  bool SupportPort(uint16_t port) const override;

 private:
  PortRanges ports_;
  NetWork supportNetworkType_;
};

// The server name of a TLS ClientHello.
class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), NetWork::TCP) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffTCP(std::span<const uint8_t> bytes) const override;
};

// The Host header of an HTTP/1 request.
class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(PortRanges ports) : BaseSniffer(std::move(ports), NetWork::TCP) {}
  // "http1" (version 0), "http2" (1), else "unknown".
  std::string Protocol() const override;
  Result<std::string> SniffTCP(std::span<const uint8_t> bytes) const override;

 private:
  int version_ = 0;
  std::string host_;
};

// A sniffer of the kind with a copy of the ports; no ports means 443 for TLS and 80 for HTTP.
// Fails with ErrUnsupportedSniffer for any other kind.
Result<SnifferPtr> NewSniffer(constant::sniffer::Type kind, bool overrideDest, const PortRanges& ports);

// The server name of the first TLS record in bytes, which must hold the whole record. The
// name keeps its letter case; an empty name is a result too.
Result<std::string> SniffTLS(std::span<const uint8_t> bytes);
// The server name of a ClientHello handshake message (the record's body).
Result<std::string> ReadClientHello(std::span<const uint8_t> data);

// The lower-cased host of the first Host header of an HTTP request, without its port.
Result<std::string> SniffHTTP(std::span<const uint8_t> bytes);
// Whether the bytes begin with an HTTP method (letter case ignored, matched as a prefix).
Status beginWithHTTPMethod(std::span<const uint8_t> bytes);
// A Host value without a port: itself, unless it is an address (bracketed or not).
Result<std::string> parseHost(std::string_view host);

// A name the dispatcher may put into a connection record: 1 to 253 bytes of labels of
// letters, digits and "-", none of them empty.
bool validHostName(std::string_view name);

}  // namespace core::component::sniffer
