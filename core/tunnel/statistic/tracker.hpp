// The trackers the tunnel wraps every dialed connection in: they count each byte into their
// own totals and into the manager, and stay registered until closed.
//
//   auto t = NewTCPTracker(conn, DefaultManager(), metadata, rule, handshakeBytes, 0);
//   co_await net::Relay(client, t);   // counted; spliced when both ends are plain TCP
//   t->Close();                       // leaves the registry, closes conn
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/common/clock/clock.hpp"
#include "core/common/net/upstream.hpp"
#include "core/common/uuid/uuid.hpp"
#include "core/constant/adapters.hpp"
#include "core/constant/rule.hpp"
#include "core/tunnel/statistic/manager.hpp"

namespace core::tunnel::statistic {

using core::common::task::Task;

struct trackerInfo {
  core::common::uuid::UUID UUID;
  constant::MetadataPtr Metadata;
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  core::common::clock::WallTime Start;
  constant::Chain Chain;
  std::string Rule;
  std::string RulePayload;

  boost::json::object MarshalJSON() const;
};

class tcpTracker final : public core::common::net::ConnWrapperOf<constant::Conn, constant::ConnPtr>,
                         public core::common::net::ByteCounter,
                         public tracker,
                         public std::enable_shared_from_this<tcpTracker> {
 public:
  tcpTracker(constant::ConnPtr conn, Manager& m) : ConnWrapperOf(std::move(conn)), manager_(m) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // Counts the bytes written, nothing for a write that failed.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Status Close() override;
  Status Abort() override;
  // The client side the connection is relayed to, ended with it by Abort.
  void SetClient(core::common::net::ConnPtr client);
  const std::string& ID() const override { return id_; }
  boost::json::object MarshalJSON() const override { return info_.MarshalJSON(); }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  // A relay that splices past the tracker reports what it moved here.
  core::common::net::ConnRoles Roles() noexcept override { return core::common::net::RolesOf(this); }
  void CountRead(size_t n) override { download(static_cast<int64_t>(n)); }
  void CountWritten(size_t n) override { upload(static_cast<int64_t>(n)); }

  const trackerInfo& Info() const { return info_; }

 private:
  friend std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr, Manager&, constant::MetadataPtr,
                                                   const constant::RulePtr&, int64_t, int64_t);
  void upload(int64_t n) {
    manager_.PushUploaded(n);
    info_.UploadTotal.fetch_add(n, std::memory_order_relaxed);
  }
  void download(int64_t n) {
    manager_.PushDownloaded(n);
    info_.DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  }
  Manager& manager_;
  trackerInfo info_;
  std::string id_;
  std::mutex clientMu_;
  core::common::net::ConnPtr client_;  // under clientMu_
};

class udpTracker final : public constant::PacketConn, public tracker, public std::enable_shared_from_this<udpTracker> {
 public:
  udpTracker(constant::PacketConnPtr pc, Manager& m) : pc_(std::move(pc)), manager_(m) {}

  Task<Result<std::pair<size_t, core::common::net::AddrPort>>> ReadFrom(std::span<uint8_t> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const core::common::net::AddrPort& to) override;
  Status Close() override;
  Status Abort() override { return Close(); }
  core::common::net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Status SetDeadline(core::common::net::Deadline t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(core::common::net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(core::common::net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  core::common::task::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { pc_->AppendToChains(a); }
  constant::Chain Chains() const override { return pc_->Chains(); }
  std::string RemoteDestination() const override { return pc_->RemoteDestination(); }

  const std::string& ID() const override { return id_; }
  boost::json::object MarshalJSON() const override { return info_.MarshalJSON(); }
  const trackerInfo& Info() const { return info_; }

 private:
  friend std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr, Manager&, constant::MetadataPtr,
                                                   const constant::RulePtr&, int64_t, int64_t);
  constant::PacketConnPtr pc_;
  Manager& manager_;
  trackerInfo info_;
  std::string id_;
};

// The initial totals count in the tracker's own totals only, not in the manager's.
std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager& m, constant::MetadataPtr metadata,
                                          const constant::RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal);
std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr pc, Manager& m, constant::MetadataPtr metadata,
                                          const constant::RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal);

}  // namespace core::tunnel::statistic
