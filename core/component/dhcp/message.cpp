/*
 * Encodes the DISCOVER request and decodes DHCP messages held in byte buffers. Both directions use
 * the same layout: 236 fixed bytes, a 4-byte cookie, then options from offset 240. Parsing copies
 * what it keeps into a Message, merging repeated options on the way, and the accessors interpret
 * those stored bytes only when called. Multi-byte numbers are in network order, high byte first.
 */
#include "core/component/dhcp/message.hpp"

#include <algorithm>

#include "core/common/format/format.hpp"

namespace core::component::dhcp {

namespace {

// op, htype, hlen, hops, xid, secs, flags, ciaddr, yiaddr, siaddr, giaddr, chaddr, sname, file
constexpr size_t kFixedLen = 236;
constexpr std::array<uint8_t, 4> kMagicCookie{99, 130, 83, 99};
constexpr uint8_t kHardwareEthernet = 1;
constexpr uint8_t kOptionPad = 0;
constexpr uint8_t kOptionEnd = 255;
constexpr uint16_t kFlagBroadcast = 0x8000;

void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  // The shift falls from 24 to 0: 0xdeadbeef is stored as de, ad, be, ef.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The caller must ensure that at + 4 bytes exist; ParseMessage checks the total length before its
// first call.
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

// The pointer refers into Options, so it is valid only while that list is unchanged.
const std::vector<uint8_t>* Message::Option(uint8_t code) const {
  for (const auto& [c, v] : Options) {
    if (c == code) return &v;
  }
  return nullptr;
}

std::optional<uint8_t> Message::MessageType() const {
  const auto* v = Option(OptionMessageType);
  if (!v || v->size() != 1) return std::nullopt;
  return (*v)[0];
}

std::vector<net::IPv4> Message::DNS() const {
  std::vector<net::IPv4> out;
  const auto* v = Option(OptionDomainNameServer);
  if (!v) return out;
  // Steps through whole 4-byte groups: a 10-byte value gives addresses at 0 and 4, and the last
  // two bytes are left out.
  for (size_t i = 0; i + 4 <= v->size(); i += 4) {
    out.emplace_back(net::IPv4::bytes_type{(*v)[i], (*v)[i + 1], (*v)[i + 2], (*v)[i + 3]});
  }
  return out;
}

Result<std::vector<uint8_t>> NewDiscover(uint32_t xid, std::span<const uint8_t> hardwareAddr) {
  // The hardware address field spans offsets 28 to 43, so a longer address would spill into the
  // field after it.
  if (hardwareAddr.size() > 16) return Fail("hardware address too long");
  std::vector<uint8_t> out(kFixedLen, 0);
  out[0] = OpRequest;
  out[1] = kHardwareEthernet;
  out[2] = static_cast<uint8_t>(hardwareAddr.size());
  put32(out, 4, xid);
  put16(out, 10, kFlagBroadcast);
  std::copy(hardwareAddr.begin(), hardwareAddr.end(), out.begin() + 28);
  out.insert(out.end(), kMagicCookie.begin(), kMagicCookie.end());
  // Each option is a code, a length and that many value bytes; the end marker stands alone. The 4
  // counts the requested codes that follow it.
  const uint8_t options[] = {OptionMessageType,
                             1,
                             MessageTypeDiscover,
                             OptionParameterRequestList,
                             4,
                             OptionSubnetMask,
                             OptionRouter,
                             OptionDomainName,
                             OptionDomainNameServer,
                             kOptionEnd};
  out.insert(out.end(), std::begin(options), std::end(options));
  return out;
}

Result<Message> ParseMessage(std::span<const uint8_t> wire) {
  // From here on the fixed part and cookie, 240 bytes, are known to be present, so the fixed
  // offsets below need no checks of their own.
  if (wire.size() < kFixedLen + kMagicCookie.size()) return Fail("dhcp: message too short");
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), wire.begin() + kFixedLen)) {
    return Fail("dhcp: bad magic cookie");
  }
  Message m;
  m.Op = wire[0];
  // The sender's length byte may claim up to 255, but the array holds 16.
  m.HardwareAddrLen = std::min<uint8_t>(wire[2], 16);
  m.Xid = get32(wire, 4);
  m.Flags = static_cast<uint16_t>(wire[10] << 8 | wire[11]);
  m.YourIP = net::IPv4(get32(wire, 16));
  std::copy(wire.begin() + 28, wire.begin() + 44, m.ClientHardwareAddr.begin());

  // Each option is code, length, value; the length is checked against what is left.
  for (size_t at = kFixedLen + kMagicCookie.size(); at < wire.size();) {
    const uint8_t code = wire[at++];
    // Pad and end are single bytes without a length, so they must be handled before one is read.
    if (code == kOptionPad) continue;
    if (code == kOptionEnd) break;
    if (at >= wire.size()) return Fail(Sprintf("dhcp: option %d runs past the end", code));
    const size_t len = wire[at++];
    // With 4 bytes left, a length of 4 passes and 5 fails; this check must come before subspan,
    // which does not check bounds itself.
    if (len > wire.size() - at) return Fail(Sprintf("dhcp: option %d runs past the end", code));
    auto value = wire.subspan(at, len);
    at += len;
    auto it = std::find_if(m.Options.begin(), m.Options.end(), [code](const auto& o) { return o.first == code; });
    if (it == m.Options.end()) {
      m.Options.emplace_back(code, std::vector<uint8_t>(value.begin(), value.end()));
    } else {
      // Joining the raw bytes first lets a value be split anywhere, even in the middle of an
      // address.
      it->second.insert(it->second.end(), value.begin(), value.end());
    }
  }
  return m;
}

}  // namespace core::component::dhcp
