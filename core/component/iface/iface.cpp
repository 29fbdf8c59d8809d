#include "core/component/iface/iface.hpp"

#include <mutex>

#include "core/common/clock/clock.hpp"

namespace core::component::iface {

const Error ErrIfaceNotFound = Error::Sentinel("interface not found");
const Error ErrAddrNotFound = Error::Sentinel("addr not found");

namespace {

using namespace std::chrono_literals;

// Single-flight with reuse for the interface table: one refresh at a time, its outcome (a failure
// included) served for 20 seconds from the start of that refresh. The dialer asks for interfaces
// from its synchronous socket hooks, so this is the synchronous form of common::singledo::Single:
// reading the list is one short system call, and callers that arrive during a refresh wait on
// the mutex for that moment and then share the stored outcome.
class interfaceCache {
 public:
  Result<std::shared_ptr<const InterfaceMap>> Do() {
    std::lock_guard lock(mu_);
    const auto now = common::clock::Now();
    if (valid_ && now < last_ + kWindow) return result_;
    auto table = readInterfaces();
    if (table) {
      result_ = std::make_shared<const InterfaceMap>(std::move(*table));
    } else {
      result_ = Fail(table.error());
    }
    last_ = now;
    valid_ = true;
    return result_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    valid_ = false;
  }

 private:
  static constexpr auto kWindow = 20s;
  std::mutex mu_;
  bool valid_ = false;
  common::clock::TimePoint last_{};
  Result<std::shared_ptr<const InterfaceMap>> result_ = Fail(ErrIfaceNotFound);
};

interfaceCache& cache() {
  static interfaceCache* c = new interfaceCache();  // outlives every static user
  return *c;
}

bool isLinkLocalUnicast(const net::IP& ip) {
  const net::IP a = ip.is_v6() && ip.to_v6().is_v4_mapped()
                        ? net::IP(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()))
                        : ip;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return a.to_v6().is_link_local();
}

template <class Wanted>
Result<Prefix> pick(const std::vector<Prefix>& addrs, const std::optional<net::IP>& destination, Wanted wanted) {
  const Prefix* fallback = nullptr;
  for (const auto& p : addrs) {
    if (!p.addr || !wanted(*p.addr)) continue;
    if (!fallback && !isLinkLocalUnicast(*p.addr)) {
      fallback = &p;
      if (!destination) break;
    }
    if (destination && prefixContains(p, *destination)) return p;
  }
  if (fallback) return *fallback;
  return Fail(ErrAddrNotFound);
}

}  // namespace

Result<Prefix> Interface::PickIPv4Addr(const std::optional<net::IP>& destination) const {
  return pick(Addrs, destination, [](const net::IP& a) { return a.is_v4(); });
}

Result<Prefix> Interface::PickIPv6Addr(const std::optional<net::IP>& destination) const {
  return pick(Addrs, destination, [](const net::IP& a) { return a.is_v6(); });
}

Result<InterfacePtr> ResolveInterface(std::string_view name) {
  auto table = cache().Do();
  if (!table) return Fail(table.error());
  auto it = (*table)->find(name);
  if (it == (*table)->end()) return Fail(ErrIfaceNotFound);
  return it->second;
}

void FlushCache() { cache().Reset(); }

Prefix prefixFromMask(std::span<const uint8_t> addr, std::span<const uint8_t> mask) {
  std::optional<net::IP> ip;
  if (addr.size() == 4) {
    net::IPv4::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    ip = net::IPv4(b);
  } else if (addr.size() == 16) {
    net::IPv6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    ip = net::IPv6(b);  // no zone
  }
  if (!ip) return {};

  int ones = 0;
  bool canonical = !mask.empty();
  for (size_t i = 0; i < mask.size() && canonical; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool set = (mask[i] >> bit) & 1;
      if (set && ones != static_cast<int>(i) * 8 + (7 - bit)) {
        canonical = false;  // a one after a zero
        break;
      }
      ones += set;
    }
  }
  if (!canonical) ones = 0;
  if (canonical && mask.size() == 4 && ip->is_v6() && ip->to_v6().is_v4_mapped())
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip->to_v6());
  const int width = ip->is_v4() ? 32 : 128;
  return Prefix{.addr = ip, .bits = ones > width ? -1 : ones};
}

bool prefixContains(const Prefix& p, const net::IP& ip) { return common::nnip::Contains(p, ip); }

}  // namespace core::component::iface
