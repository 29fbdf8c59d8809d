// The wrapper every adapter and group is kept in: the adapter's own operations plus whether it
// is alive, the history of its last ten delay tests, and the URL delay test itself.
//
//   auto p = NewProxy(outbound::NewDirect());
//   auto d = co_await p->URLTest(ctx, "https://example.org/generate_204");   // Result<uint16_t>
//   p->LastDelay();   // the delay, or 65535 when the last test failed
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/queue/queue.hpp"
#include "core/constant/adapters.hpp"

namespace core::adapter {

namespace net = common::net;
using common::task::Context;
using common::task::Task;
using constant::ConnPtr;
using constant::DialerPtr;
using constant::Metadata;
using constant::MetadataPtr;
using constant::PacketConnPtr;
using constant::ProxyAdapterPtr;
using constant::ProxyPtr;

// Whether a delay test measures a second request over the kept connection instead of the
// first one (dial and handshakes included). Written by the executor at each configuration
// apply; false at start.
extern std::atomic<bool> UnifiedDelay;

// How many delay tests a proxy remembers.
inline constexpr size_t maxDelayHistory = 10;

class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(ProxyAdapterPtr adapter);

  // The wrapped adapter or group.
  const ProxyAdapterPtr& Adapter() const { return adapter_; }

  bool Alive() const override { return alive_.load(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  // The newest delay; 65535 when not alive, with no history, or when the newest delay is 0.
  uint16_t LastDelay() const override;
  // DialContext with no options under a 5-second limit.
  Task<Result<ConnPtr>> Dial(MetadataPtr metadata) override;
  // ListenPacketContext with no options under a 5-second limit.
  Task<Result<PacketConnPtr>> DialUDP(MetadataPtr metadata) override;
  // An HTTP HEAD of url through the adapter (30-second limit per request, no redirects);
  // records the outcome: alive, and one history entry (0 for a failure). A success under one
  // millisecond counts as 1; one beyond 65535 ms as 65535.
  Task<Result<uint16_t>> URLTest(Context ctx, std::string url) override;
  // The adapter's JSON with "history", "name", "tfo", "udp" and "xudp" set, keys ascending.
  boost::json::object MarshalJSON() const override;

  // The wrapped adapter's own operations, unchanged and unrecorded.
  std::string Addr() const override { return adapter_->Addr(); }
  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata, constant::DialOptions opts) override {
    return adapter_->DialContext(ctx, std::move(metadata), std::move(opts));
  }
  Task<Result<ConnPtr>> DialContextWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override {
    return adapter_->DialContextWithDialer(ctx, std::move(dialer), std::move(metadata));
  }
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata,
                                                  constant::DialOptions opts) override {
    return adapter_->ListenPacketContext(ctx, std::move(metadata), std::move(opts));
  }
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(Context ctx, DialerPtr dialer, MetadataPtr metadata) override {
    return adapter_->ListenPacketWithDialer(ctx, std::move(dialer), std::move(metadata));
  }
  std::string Name() const override { return adapter_->Name(); }
  Task<Result<net::ConnPtr>> StreamConn(net::ConnPtr c, MetadataPtr metadata) override {
    return adapter_->StreamConn(std::move(c), std::move(metadata));
  }
  bool SupportTFO() const override { return adapter_->SupportTFO(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  bool SupportWithDialer() const override { return adapter_->SupportWithDialer(); }
  bool SupportXUDP() const override { return adapter_->SupportXUDP(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override { return adapter_->Unwrap(metadata, touch); }

 private:
  // Marks the proxy alive or not and appends one entry, keeping the newest ten.
  void record(bool ok, uint16_t delay);

  ProxyAdapterPtr adapter_;
  common::queue::Queue<constant::DelayHistory> history_{maxDelayHistory};
  std::atomic<bool> alive_{true};
};

// A new wrapper: alive, empty history.
std::shared_ptr<Proxy> NewProxy(ProxyAdapterPtr adapter);

// The destination of a delay test: the URL's host name and its port (80 for http and 443 for
// https when none is given; another scheme without a port fails with "%s scheme not Support").
Result<MetadataPtr> urlToMetadata(std::string_view rawURL);

// The delay test without recording: a HEAD of rawURL over one connection dialed through
// adapter. With unified, the delay is that of a second request over the same connection.
Task<Result<uint16_t>> urlTest(Context ctx, constant::ProxyAdapter& adapter, std::string rawURL, bool unified);

}  // namespace core::adapter
