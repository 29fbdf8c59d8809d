/*
 * Holds what the sniffers share: error values, the port test, the factory and the host name check.
 * The dispatcher builds its sniffers through NewSniffer, asks SupportPort before it waits for
 * client data, and accepts a sniffed name only if validHostName passes it.
 */
#include <algorithm>
#include <memory>

#include "core/component/sniffer/sniffer.hpp"

namespace core::component::sniffer {

const Error ErrNoClue = Error::Sentinel("not enough information for making a decision");
const Error ErrUnsupportedSniffer = Error::Sentinel("unsupported sniffer");

namespace {
constexpr uint16_t kTLSPort = 443;
constexpr uint16_t kHTTPPort = 80;
constexpr size_t kMaxHostName = 253;

// Compares ASCII ranges directly, so the locale has no influence; an underscore is refused.
bool ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }
}  // namespace

Result<std::string> BaseSniffer::SniffTCP(std::span<const uint8_t>) const { return Fail("TODO"); }

bool BaseSniffer::SupportPort(uint16_t port) const {
  return std::any_of(ports_.begin(), ports_.end(), [port](const PortRange& r) { return r.Contains(port); });
}

// The override flag belongs to the dispatcher's entry, not to the sniffer.
Result<SnifferPtr> NewSniffer(constant::sniffer::Type kind, bool /*overrideDest*/, const PortRanges& ports) {
  // A kind matching no case leaves the switch and ends in ErrUnsupportedSniffer.
  switch (kind) {
    case constant::sniffer::Type::TLS:
      return std::make_shared<TLSSniffer>(ports.empty() ? PortRanges{{kTLSPort, kTLSPort}} : ports);
    case constant::sniffer::Type::HTTP:
      return std::make_shared<HTTPSniffer>(ports.empty() ? PortRanges{{kHTTPPort, kHTTPPort}} : ports);
  }
  return Fail(ErrUnsupportedSniffer);
}

bool validHostName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostName) return false;
  // Length of the current label: "a..b" and ".a" fail at a dot, "a.com." at the final return.
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (ldh(c)) {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

}  // namespace core::component::sniffer
