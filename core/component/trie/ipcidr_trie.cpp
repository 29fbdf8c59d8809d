#include "core/component/trie/ipcidr_trie.hpp"

#include <array>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "core/common/format/format.hpp"

namespace core::component::trie {

namespace {

constexpr uint32_t kIPv4Max = 255;
constexpr uint32_t kIPv6Max = 65535;

// An address cut into the group values of its tree.
struct Groups {
  std::array<uint32_t, 8> values{};
  int count = 0;  // 4 for IPv4, 8 for IPv6
  int width = 0;  // bits per group
};

bool isMapped(std::span<const uint8_t> b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

Groups v4Groups(std::span<const uint8_t> b) {
  Groups g{.count = 4, .width = 8};
  for (int i = 0; i < 4; ++i) g.values[i] = b[i];
  return g;
}

Groups v6Groups(std::span<const uint8_t> b) {
  Groups g{.count = 8, .width = 16};
  for (int i = 0; i < 8; ++i) g.values[i] = (uint32_t{b[2 * i]} << 8) | b[2 * i + 1];
  return g;
}

// 4 bytes, or 16 bytes in the IPv4-mapped form, give the IPv4 groups; other 16 bytes the IPv6
// groups; anything else nothing (count 0).
Groups toGroups(std::span<const uint8_t> b) {
  if (b.size() == 4) return v4Groups(b);
  if (b.size() == 16) return isMapped(b) ? v4Groups(b.subspan(12)) : v6Groups(b);
  return {};
}

void clearHostBits(std::span<uint8_t> b, int prefixLength) {
  for (size_t i = 0; i < b.size(); ++i) {
    const int keep = prefixLength - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    b[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
}

Error invalidCIDR(std::string_view text) { return Errorf("invalid CIDR address: %s", text); }

IpCidrNode* getOrAddChild(IpCidrNode* n, uint32_t value) {
  auto& slot = n->child[value];
  if (!slot) slot = IpCidrNodePtr(new IpCidrNode(n->maxValue));
  return slot.get();
}

// Marks the child for value (its subtree, if any, is released).
void markChild(IpCidrNode* parent, uint32_t value) { parent->child[value] = IpCidrNodePtr(detail::markedLeaf()); }

void markRoot(IpCidrNode* root) {
  root->Mark = true;
  root->child = {};
}

// Stores the prefix of the first `bits` bits of g. A length between two group boundaries is
// stored as every prefix of the next boundary that lies inside it.
void store(IpCidrNode* root, const Groups& g, int bits) {
  const int k = (bits + g.width - 1) / g.width;  // groups to consume
  if (k == 0) {
    markRoot(root);
    return;
  }
  IpCidrNode* parent = root;
  for (int i = 0; i < k - 1; ++i) {
    if (parent->Mark) return;  // a shorter stored prefix already covers this one
    parent = getOrAddChild(parent, g.values[i]);
  }
  if (parent->Mark) return;
  const int free = k * g.width - bits;  // bits of the boundary group left open
  const uint32_t first = g.values[k - 1] & ~((uint32_t{1} << free) - 1);
  const uint32_t count = uint32_t{1} << free;
  if (free > 0) parent->child.reserve(parent->child.size() + count);
  for (uint32_t v = first; v < first + count && v <= parent->maxValue; ++v) markChild(parent, v);
}

bool contains(const IpCidrNode* n, const Groups& g) {
  for (int i = 0; i < g.count; ++i) {
    if (n->Mark) return true;
    auto it = n->child.find(g.values[i]);
    if (it == n->child.end()) return false;
    n = it->second.get();
  }
  return n->Mark;
}

}  // namespace

namespace detail {
IpCidrNode* markedLeaf() {
  static IpCidrNode leaf = [] {
    IpCidrNode n(0);
    n.Mark = true;
    return n;
  }();
  return &leaf;
}
void IpCidrNodeDeleter::operator()(IpCidrNode* n) const {
  if (n != markedLeaf()) delete n;
}
}  // namespace detail

IpCidrTrie::IpCidrTrie() : ipv4Trie_(new IpCidrNode(kIPv4Max)), ipv6Trie_(new IpCidrNode(kIPv6Max)) {}

Result<std::pair<net::IP, int>> ParseCIDR(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return Fail(invalidCIDR(cidr));
  const std::string_view addrText = cidr.substr(0, slash);
  const std::string_view lenText = cidr.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) return Fail(invalidCIDR(cidr));
  if (lenText.empty() || lenText.size() > 3) return Fail(invalidCIDR(cidr));
  for (char c : lenText)
    if (c < '0' || c > '9') return Fail(invalidCIDR(cidr));
  int bits = 0;
  std::from_chars(lenText.data(), lenText.data() + lenText.size(), bits);

  boost::system::error_code ec;
  const net::IP ip = boost::asio::ip::make_address(std::string(addrText), ec);
  if (ec) return Fail(invalidCIDR(cidr));
  if (ip.is_v4()) {
    if (bits > 32) return Fail(invalidCIDR(cidr));
    auto b = ip.to_v4().to_bytes();
    clearHostBits(b, bits);
    return std::pair{net::IP(net::IPv4(b)), bits};
  }
  if (bits > 128) return Fail(invalidCIDR(cidr));
  auto b = ip.to_v6().to_bytes();
  clearHostBits(b, bits);
  return std::pair{net::IP(net::IPv6(b)), bits};
}

Status IpCidrTrie::AddIpCidrForString(std::string_view cidr) {
  auto parsed = ParseCIDR(cidr);
  if (!parsed) return Fail(parsed.error());
  return AddIpCidr(parsed->first, parsed->second);
}

Status IpCidrTrie::AddIpCidr(const net::IP& ip, int prefixLength) {
  if (ip.is_v4()) {
    if (prefixLength < 0 || prefixLength > 32) return Fail(Errorf("invalid prefix length %d", prefixLength));
    auto b = ip.to_v4().to_bytes();
    clearHostBits(b, prefixLength);
    store(ipv4Trie_.get(), v4Groups(b), prefixLength);
    return {};
  }
  if (prefixLength < 0 || prefixLength > 128) return Fail(Errorf("invalid prefix length %d", prefixLength));
  auto b = ip.to_v6().to_bytes();
  clearHostBits(b, prefixLength);
  // With the host bits cleared an address can only still be IPv4-mapped when its length covers
  // the mapped marker (96 or more): it is the IPv4 prefix of the remaining bits, read from the
  // four IPv4 bytes only.
  if (isMapped(b)) {
    store(ipv4Trie_.get(), v4Groups(std::span<const uint8_t>(b).subspan(12)), prefixLength - 96);
  } else {
    store(ipv6Trie_.get(), v6Groups(b), prefixLength);
  }
  return {};
}

bool IpCidrTrie::IsContain(std::span<const uint8_t> ip) const {
  const Groups g = toGroups(ip);
  if (g.count == 0) return false;
  return contains(g.count == 4 ? ipv4Trie_.get() : ipv6Trie_.get(), g);
}

bool IpCidrTrie::IsContain(const net::IP& ip) const {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return IsContain(std::span<const uint8_t>(b));
  }
  const auto b = ip.to_v6().to_bytes();
  return IsContain(std::span<const uint8_t>(b));
}

bool IpCidrTrie::IsContainForString(std::string_view text) const {
  boost::system::error_code ec;
  const net::IP ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  return IsContain(ip);
}

}  // namespace core::component::trie
