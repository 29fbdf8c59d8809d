#include "core/dns/dhcp.hpp"

#include <mutex>

#include "core/common/format/format.hpp"
#include "core/common/task/event.hpp"
#include "core/component/dhcp/dhcp.hpp"
#include "core/component/iface/iface.hpp"
#include "core/log/log.hpp"

namespace core::dns {

namespace net = common::net;
namespace iface = component::iface;
using Clock = std::chrono::steady_clock;

namespace {

class dhcpClient final : public Client, public std::enable_shared_from_this<dhcpClient> {
 public:
  dhcpClient(std::string ifaceName, Tuning tuning, DHCPTiming timing, DHCPDiscoverFunc discover)
      : ifaceName_(std::move(ifaceName)), tuning_(std::move(tuning)), timing_(timing), discover_(std::move(discover)) {
    if (!discover_) {
      discover_ = [](Context ctx, std::string name) {
        return component::dhcp::ResolveDNSFromDHCP(std::move(ctx), std::move(name));
      };
    }
  }

  std::string Address() override {
    std::lock_guard l(lock_);
    std::string out;
    for (const auto& c : clients_) out += (out.empty() ? "" : ",") + c->Address();
    return out;
  }

  Task<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    auto [tctx, cancel] = Context::WithTimeout(ctx, timing_.Exchange);
    auto clients = co_await resolve(tctx);
    if (!clients) co_return Fail(clients.error());
    auto query = std::make_shared<const Msg>(std::move(m));
    co_return co_await BatchExchange(tctx, std::move(*clients), std::move(query), tuning_.Timeout);
  }

 private:
  // The clients to ask, waiting for a running discovery when there are none yet.
  Task<Result<std::vector<ClientPtr>>> resolve(Context ctx) {
    bool start = false;
    {
      std::lock_guard l(lock_);
      auto due = invalidate();
      if (!due) {
        err_ = due.error();
      } else if (*due) {
        done_ = common::task::Event();
        start = true;
      }
    }
    // Started outside the lock: the task may run at once on this thread and take it.
    if (start) common::task::Spawn(discovery(shared_from_this()), "dhcp discovery");
    for (;;) {
      std::optional<common::task::Event> done;
      {
        std::lock_guard l(lock_);
        if (err_) co_return Fail(*err_);
        if (!clients_.empty()) co_return clients_;
        done = done_;
      }
      if (!done) co_return Fail("dhcp: no discovery running");  // not reached: a check starts one
      auto op = done->Wait();
      auto waited = co_await common::task::WithContext(ctx, std::move(op));
      if (!waited) co_return Fail(waited.error());
    }
  }

  // Under lock_: whether a discovery should start now. A discovery is due when the renewal
  // time has passed, the interface's address changed or the last check or discovery failed;
  // the interface itself is looked at no more than once per IfaceCheck.
  Result<bool> invalidate() {
    const auto now = Clock::now();
    if (now < ifaceInvalidate_) return false;
    ifaceInvalidate_ = now + timing_.IfaceCheck;
    auto ifc = iface::ResolveInterface(ifaceName_);
    if (!ifc) return Fail(ifc.error());
    auto addr = (*ifc)->PickIPv4Addr(std::nullopt);
    if (!addr) return Fail(addr.error());
    // After a failure the next passing check tries again rather than waiting for the renewal.
    const bool sameAddr = ifaceAddr_ && ifaceAddr_->addr == addr->addr && ifaceAddr_->bits == addr->bits;
    if (now < dnsInvalidate_ && sameAddr && !err_) return false;
    dnsInvalidate_ = now + timing_.Renewal;
    ifaceAddr_ = *addr;
    return !done_.has_value();
  }

  static Task<void> discovery(std::shared_ptr<dhcpClient> self) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), self->timing_.Discovery);
    auto ips = co_await self->discover_(ctx, self->ifaceName_);
    cancel();
    std::vector<ClientPtr> learned;
    if (ips) {
      std::vector<NameServer> servers;
      auto holder = std::make_shared<component::dialer::AtomicText>();
      holder->Store(self->ifaceName_);
      for (const auto& ip : *ips) {
        const IP plain = ip.is_v6() && ip.to_v6().is_v4_mapped()
                             ? IP(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()))
                             : ip;
        servers.push_back(NameServer{.Addr = net::JoinHostPort(plain.to_string(), "53"), .Interface = holder});
      }
      learned = Transform(servers, nullptr, self->tuning_);
    }
    std::lock_guard l(self->lock_);
    if (self->done_) self->done_->Set();
    self->done_.reset();
    if (ips && !learned.empty()) {
      self->clients_ = std::move(learned);
      self->err_.reset();
    } else if (self->clients_.empty()) {
      self->err_ = ips ? Error("DNS option not found") : ips.error();
    } else {
      // A failed renewal keeps the servers that answered so far.
      log::Warnln("[DNS] dhcp renewal on %s failed, keeping %d servers: %v", self->ifaceName_, self->clients_.size(),
                  ips ? Error("no servers offered") : ips.error());
    }
  }

  const std::string ifaceName_;
  const Tuning tuning_;
  const DHCPTiming timing_;
  DHCPDiscoverFunc discover_;

  std::mutex lock_;  // guards what follows; never held while waiting
  Clock::time_point ifaceInvalidate_{};
  Clock::time_point dnsInvalidate_{};
  std::optional<iface::Prefix> ifaceAddr_;
  std::optional<common::task::Event> done_;  // present while a discovery runs
  std::vector<ClientPtr> clients_;
  std::optional<Error> err_;
};

}  // namespace

ClientPtr NewDHCPClient(std::string ifaceName, const Tuning& tuning, DHCPTiming timing, DHCPDiscoverFunc discover) {
  return std::make_shared<dhcpClient>(std::move(ifaceName), tuning, timing, std::move(discover));
}

}  // namespace core::dns
