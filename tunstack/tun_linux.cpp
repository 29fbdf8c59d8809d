#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <nftables/libnftables.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <shared_mutex>

#include <poll.h>
#include <sys/eventfd.h>

#include <condition_variable>

#include "core/log/log.hpp"
#include "tunstack/rtnl.hpp"
#include "tunstack/tun.hpp"

namespace tunstack {

namespace {

using core::common::errors::ErrClosed;
using core::common::errors::Fail;
using core::common::errors::Wrap;

std::mutex typeMu;
std::string tunnelType = "Zeph";

// The virtio-net header in front of every packet of a device with IFF_VNET_HDR (the kernel's
// layout, in the machine's byte order).
struct vnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(vnetHeader) == 10);
constexpr uint8_t kVnetNeedsChecksum = 1;

Error sysError(std::string_view what, int err) { return Wrap(Error(std::strerror(err)), what); }

bool isV6(const Prefix& p) { return p.addr && p.addr->is_v6(); }

Prefix defaultPrefix(bool v6) {
  if (v6) return {.addr = core::common::net::IP(core::common::net::IPv6::any()), .bits = 0};
  return {.addr = core::common::net::IP(core::common::net::IPv4::any()), .bits = 0};
}

// The rules auto-route adds for one family, highest priority first: the program's own marked
// sockets keep to the main table; everything else finds the main table's more specific routes
// first (its default routes ignored), then the device's table.
std::vector<rtnl::Rule> routeRules(int family, uint32_t table, uint32_t mark) {
  std::vector<rtnl::Rule> rules;
  if (mark) rules.push_back({.family = family, .priority = kRulePriority, .table = RT_TABLE_MAIN, .fwmark = mark});
  rules.push_back({.family = family, .priority = kRulePriority + 1, .table = RT_TABLE_MAIN, .suppressPrefixLength = 0});
  rules.push_back({.family = family, .priority = kRulePriority + 2, .table = table});
  return rules;
}

// Runs an nftables script; its error output becomes the error.
Status runNft(const std::string& script, std::string_view what) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return Fail(Error(std::string(what) + ": nftables unavailable"));
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const int rc = nft_run_cmd_from_buffer(ctx, script.c_str());
  std::string err = nft_ctx_get_error_buffer(ctx) ? nft_ctx_get_error_buffer(ctx) : "";
  nft_ctx_free(ctx);
  if (rc != 0) {
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return Fail(Error(std::string(what) + ": " + (err.empty() ? "nft failed" : err)));
  }
  return Status{};
}

class LinuxTun final : public Tun, public std::enable_shared_from_this<LinuxTun> {
 public:
  LinuxTun(Options o, int fd, int ifindex, bool vnet)
      : options_(std::move(o)),
        ifindex_(ifindex),
        table_(static_cast<uint32_t>(options_.TableIndex > 0 ? options_.TableIndex : kDefaultTable)),
        vnet_(vnet),
        fd_(fd),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~LinuxTun() override { (void)Close(); }

  const Options& GetOptions() const override { return options_; }

  Status Configure() {
    const bool has4 = !options_.Inet4Address.empty(), has6 = !options_.Inet6Address.empty();
    if (auto st = rtnl::SetLinkMTU(ifindex_, options_.MTU); !st) return Fail(Wrap(st.error(), "set mtu"));
    for (const auto& p : options_.Inet4Address) {
      if (auto st = rtnl::AddAddress(ifindex_, p); !st) return Fail(Wrap(st.error(), "set ipv4 address"));
    }
    for (const auto& p : options_.Inet6Address) {
      if (auto st = rtnl::AddAddress(ifindex_, p, true); !st) return Fail(Wrap(st.error(), "set ipv6 address"));
    }
    if (auto st = rtnl::SetLinkUp(ifindex_); !st) return Fail(Wrap(st.error(), "set link up"));
    if (options_.AutoRoute) {
      if (has4) {
        if (auto st = autoRoute(AF_INET, options_.Inet4RouteAddress, "ipv4"); !st) return st;
      }
      if (has6) {
        if (auto st = autoRoute(AF_INET6, options_.Inet6RouteAddress, "ipv6"); !st) return st;
      }
      if (options_.StrictRoute) {
        if (auto st = strictRoute(has6); !st) return st;
      }
    }
    return Status{};
  }

  // What an earlier run that died left behind on this table and this device's filter table.
  void RemoveLeftovers() {
    for (int family : {AF_INET, AF_INET6}) {
      auto rules = rtnl::Rules(family);
      if (!rules) continue;
      for (const auto& r : *rules) {
        if (ours(r)) (void)rtnl::DeleteRule(r);
      }
    }
    (void)runNft("delete table inet " + nftTable() + "\n", "remove leftover filters");
  }

  Result<size_t> Read(std::span<uint8_t> buf, PacketInfo& info) override {
    auto in = enter();
    if (!in) return Fail(ErrClosed);
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_, .events = POLLIN, .revents = 0}};
    using clock = std::chrono::steady_clock;
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed);
      vnetHeader h{};
      iovec iov[2] = {{&h, sizeof h}, {buf.data(), buf.size()}};
      const ssize_t n = vnet_ ? ::readv(fd_, iov, 2) : ::read(fd_, buf.data(), buf.size());
      if (n > 0) {
        lastPacket_ = clock::now();
        if (!vnet_) {
          info = {};
          return static_cast<size_t>(n);
        }
        if (static_cast<size_t>(n) <= sizeof h) continue;
        info = {.flags = static_cast<uint8_t>(h.flags & kVnetNeedsChecksum ? PacketInfo::kNeedsChecksum : 0),
                .gsoType = h.gso_type,
                .hdrLen = h.hdr_len,
                .gsoSize = h.gso_size,
                .csumStart = h.csum_start,
                .csumOffset = h.csum_offset};
        return static_cast<size_t>(n) - sizeof h;
      }
      if (n == 0) return Fail(ErrClosed);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysError("read tun", errno));
      // While packets come close together the next one is usually a few microseconds away:
      // trying again for a moment costs less than going to sleep and being woken for it.
      if (clock::now() - lastPacket_ < kSpin) {
        __builtin_ia32_pause();
        continue;
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(sysError("read tun", errno));
    }
  }

  Result<size_t> Write(std::span<const uint8_t> packet, const PacketInfo& info) override {
    auto in = enter();
    if (!in) return Fail(ErrClosed);
    vnetHeader h{.flags = static_cast<uint8_t>(info.NeedsChecksum() ? kVnetNeedsChecksum : 0),
                 .gso_type = info.gsoType,
                 .hdr_len = info.hdrLen,
                 .gso_size = info.gsoSize,
                 .csum_start = info.csumStart,
                 .csum_offset = info.csumOffset};
    iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      const ssize_t n = vnet_ ? ::writev(fd_, iov, 2) : ::write(fd_, packet.data(), packet.size());
      if (n >= 0) return static_cast<size_t>(n) - (vnet_ ? std::min<size_t>(static_cast<size_t>(n), sizeof h) : 0);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return size_t{0};
      return Fail(sysError("write tun", errno));
    }
  }

  Status Close() override {
    if (closed_.exchange(true)) return Status{};
    // The filters and rules go first: the device's own routes go with it.
    if (nftAdded_) (void)runNft("delete table inet " + nftTable() + "\n", "remove filters");
    for (const auto& r : added_) (void)rtnl::DeleteRule(r);
    // Wake a reader waiting for a packet, wait for every read and write under way to leave,
    // then close the device, which removes it.
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    {
      std::unique_lock l(runMu_);
      idle_.wait(l, [&] { return running_ == 0; });
    }
    ::close(fd_);
    ::close(wake_);
    return Status{};
  }

 private:
  // Counts a read or write for its duration; empty once closing began.
  struct Call {
    LinuxTun* t = nullptr;
    explicit operator bool() const { return t != nullptr; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    explicit Call(LinuxTun* tun) : t(tun) {}
    ~Call() {
      if (!t) return;
      std::lock_guard l(t->runMu_);
      if (--t->running_ == 0) t->idle_.notify_all();
    }
  };
  Call enter() {
    std::lock_guard l(runMu_);
    if (closed_.load(std::memory_order_acquire)) return Call(nullptr);
    ++running_;
    return Call(this);
  }

  bool ours(const rtnl::Rule& r) const {
    if (r.priority < kRulePriority || r.priority > kRulePriority + 2) return false;
    return r.table == table_ || (r.table == RT_TABLE_MAIN && (r.suppressPrefixLength == 0u || r.fwmark != 0));
  }

  std::string nftTable() const { return AdapterTunnelType() + "_" + options_.Name; }

  Status autoRoute(int family, const std::vector<Prefix>& routes, std::string_view fam) {
    const std::vector<Prefix> wanted = routes.empty() ? std::vector<Prefix>{defaultPrefix(family == AF_INET6)} : routes;
    for (const auto& p : wanted) {
      if (isV6(p) != (family == AF_INET6)) continue;
      rtnl::Route r{.table = table_, .ifindex = ifindex_, .dst = p};
      if (auto st = rtnl::AddRoute(r); !st) {
        const std::string what = routes.empty() ? fmt::format("set {} route", fam)
                                                : fmt::format("add {} route: {}/{}", fam, p.addr->to_string(), p.bits);
        return Fail(Wrap(st.error(), what));
      }
    }
    for (const auto& r : routeRules(family, table_, options_.ProtectMark)) {
      if (auto st = rtnl::AddRule(r); !st) return Fail(Wrap(st.error(), fmt::format("add {} rule", fam)));
      added_.push_back(r);
    }
    return Status{};
  }

  Status strictRoute(bool has6) {
    std::string s = "add table inet " + nftTable() + "\n";
    s += "add chain inet " + nftTable() + " output { type filter hook output priority 0; policy accept; }\n";
    const std::string rule = "add rule inet " + nftTable() + " output ";
    s += rule + "oifname \"lo\" accept\n";
    s += rule + "oifname \"" + options_.Name + "\" accept\n";
    if (options_.ProtectMark) s += rule + fmt::format("meta mark {:#x} accept\n", options_.ProtectMark);
    if (!has6) s += rule + "meta nfproto ipv6 drop\n";
    s += rule + "udp dport 53 drop\n";
    if (auto st = runNft(s, "add strict route filters"); !st) return st;
    nftAdded_ = true;
    return Status{};
  }

  const Options options_;
  const int ifindex_;
  const uint32_t table_;
  // How long after a packet an empty device is read again at once instead of waited on.
  static constexpr auto kSpin = std::chrono::microseconds(50);
  // Every packet comes and goes behind a virtio-net header (offloads on).
  const bool vnet_;
  const int fd_;
  const int wake_;
  // Touched only by the one reader.
  std::chrono::steady_clock::time_point lastPacket_{};
  std::atomic<bool> closed_{false};
  // Reads and writes under way; Close waits for none.
  std::mutex runMu_;
  std::condition_variable idle_;
  int running_ = 0;
  std::vector<rtnl::Rule> added_;
  bool nftAdded_ = false;
};

}  // namespace

void SetAdapterTunnelType(std::string name) {
  std::lock_guard l(typeMu);
  tunnelType = std::move(name);
}

std::string AdapterTunnelType() {
  std::lock_guard l(typeMu);
  return tunnelType;
}

bool ValidDeviceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

Result<TunPtr> Open(const Options& options) {
  if (!ValidDeviceName(options.Name)) return Fail(Error("invalid device name: " + options.Name));
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.Offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, options.Name.data(), options.Name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(sysError("create tun " + options.Name, err));
  }
  auto idx = rtnl::LinkIndex(options.Name);
  if (!idx) {
    ::close(fd);
    return Fail(idx.error());
  }
  if (options.Offload) {
    // Segments the kernel may hand over whole, checksums it may leave to be filled in. A
    // kernel that refuses keeps sending plain packets behind the header.
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    (void)::ioctl(fd, TUNSETOFFLOAD, offloads);
  }
  auto dev = std::make_shared<LinuxTun>(options, fd, *idx, options.Offload);
  dev->RemoveLeftovers();
  if (auto st = dev->Configure(); !st) {
    (void)dev->Close();
    return Fail(st.error());
  }
  return TunPtr(dev);
}

}  // namespace tunstack
