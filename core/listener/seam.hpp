// Where an inbound built elsewhere in the core plugs into the listeners: its constructor,
// registered once at start-up and read at every start.
//
//   Seam<tun::ListenerPtr, config::Tun> seam;
//   seam.Set(startTun);
//   auto l = seam.Start(tcpIn, udpIn, {}, record, "DEFAULT-TUN", ErrUnavailable);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "core/adapter/inbound/inbound.hpp"
#include "core/constant/listener.hpp"

namespace core::listener {

template <class Ptr, class Record>
class Seam {
 public:
  using Starter =
      std::function<Result<Ptr>(constant::TCPQueue, constant::UDPQueue, adapter::inbound::Additions, const Record&)>;

  void Set(Starter s) { starter_.store(std::make_shared<const Starter>(std::move(s))); }

  // Without additions the inbound gets defaultName and no special rules; without a registered
  // constructor the start fails with unavailable.
  Result<Ptr> Start(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, adapter::inbound::Additions additions,
                    const Record& record, std::string_view defaultName, const Error& unavailable) const {
    auto s = starter_.load();
    if (!s || !*s) return Fail(unavailable);
    if (additions.empty()) {
      additions = {adapter::inbound::WithInName(std::string(defaultName)), adapter::inbound::WithSpecialRules("")};
    }
    return (*s)(std::move(tcpIn), std::move(udpIn), std::move(additions), record);
  }

 private:
  std::atomic<std::shared_ptr<const Starter>> starter_;
};

}  // namespace core::listener
