/*
 * Wraps TCP and UDP connections so that the bytes they carry are counted and each connection can
 * be listed and ended through the manager. The New functions fill in the record, then join the
 * tracker to the manager; reads and writes pass straight through and count only what succeeded.
 * Close and Abort both leave the manager before they end the wrapped connection.
 */
#include "core/tunnel/statistic/tracker.hpp"

#include <boost/json/value_from.hpp>

#include "core/common/net/tcp.hpp"
#include "core/common/utils/rfc3339.hpp"

namespace core::tunnel::statistic {

namespace {

void fill(trackerInfo& info, constant::MetadataPtr metadata, const constant::RulePtr& rule, constant::Chain chain,
          int64_t up, int64_t down) {
  // If no random UUID can be made the nil one is used; trackers sharing that id would replace each
  // other in the manager.
  info.UUID = core::common::uuid::NewV4().value_or(core::common::uuid::Nil);
  info.Metadata = std::move(metadata);
  info.UploadTotal.store(up);
  info.DownloadTotal.store(down);
  info.Start = core::common::clock::WallNow();
  info.Chain = std::move(chain);
  // A null rule, as when the mode made the choice, leaves both texts empty.
  if (rule) {
    info.Rule = rule->RuleType().String();
    info.RulePayload = rule->Payload();
  }
}

}  // namespace

boost::json::object trackerInfo::MarshalJSON() const {
  boost::json::object o;
  o["id"] = UUID.String();
  o["metadata"] = Metadata ? Metadata->MarshalJSON() : boost::json::object{};
  o["upload"] = UploadTotal.load();
  o["download"] = DownloadTotal.load();
  o["start"] = core::common::utils::FormatRFC3339Nano(Start);
  boost::json::array chains;
  for (const auto& c : Chain) chains.emplace_back(c);
  o["chains"] = std::move(chains);
  o["rule"] = Rule;
  o["rulePayload"] = RulePayload;
  return o;
}

Task<Result<size_t>> tcpTracker::Read(std::span<uint8_t> buf) {
  auto n = co_await conn_->Read(buf);
  // Counts the bytes really read, which may be fewer than buf holds; a failed read adds nothing.
  if (n) download(static_cast<int64_t>(*n));
  co_return n;
}

Task<Result<size_t>> tcpTracker::Write(std::span<const uint8_t> buf) {
  auto n = co_await conn_->Write(buf);
  if (n) upload(static_cast<int64_t>(*n));
  co_return n;
}

Status tcpTracker::Close() {
  manager_.Leave(*this);
  // Lets go of the client, so an Abort after Close finds none and ends only conn_.
  SetClient(nullptr);
  return conn_->Close();
}

void tcpTracker::SetClient(core::common::net::ConnPtr client) {
  std::lock_guard l(clientMu_);
  client_ = std::move(client);
}

Status tcpTracker::Abort() {
  core::common::net::ConnPtr client;
  {
    std::lock_guard l(clientMu_);
    // Moved out under the lock and aborted after it is released, so clientMu_ isn't held during
    // that call; a second Abort finds null here.
    client = std::move(client_);
  }
  // The client first: the relay's copy towards it must not get to send what it still holds.
  if (client) (void)core::common::net::Abort(client);
  manager_.Leave(*this);
  return core::common::net::Abort(conn_);
}

Task<Result<std::pair<size_t, core::common::net::AddrPort>>> udpTracker::ReadFrom(std::span<uint8_t> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (r) {
    // Each datagram counts twice: in the manager's total, which feeds the rates, and in this
    // session's own count.
    manager_.PushDownloaded(static_cast<int64_t>(r->first));
    info_.DownloadTotal.fetch_add(static_cast<int64_t>(r->first), std::memory_order_relaxed);
  }
  co_return r;
}

Task<Result<size_t>> udpTracker::WriteTo(std::span<const uint8_t> buf, const core::common::net::AddrPort& to) {
  auto n = co_await pc_->WriteTo(buf, to);
  if (n) {
    manager_.PushUploaded(static_cast<int64_t>(*n));
    info_.UploadTotal.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  }
  co_return n;
}

Status udpTracker::Close() {
  manager_.Leave(*this);
  return pc_->Close();
}

std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager& m, constant::MetadataPtr metadata,
                                          const constant::RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal) {
  auto t = std::make_shared<tcpTracker>(conn, m);
  if (metadata) {
    const auto remote = conn->RemoteAddr();
    // A TCP peer with a known IP is recorded by its address alone, without the port; otherwise the
    // connection's own RemoteDestination is taken. This has to come before fill, which takes the
    // metadata pointer away.
    metadata->RemoteDst =
        remote.network == "tcp" && remote.ip ? core::common::net::IPString(remote.ip->addr) : conn->RemoteDestination();
  }
  fill(t->info_, std::move(metadata), rule, conn->Chains(), uploadTotal, downloadTotal);
  t->id_ = t->info_.UUID.String();
  // Joined last: from here other threads can find the tracker and marshal it, so its record and id
  // must be complete.
  m.Join(t);
  return t;
}

std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr pc, Manager& m, constant::MetadataPtr metadata,
                                          const constant::RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal) {
  auto t = std::make_shared<udpTracker>(pc, m);
  // Written through the shared pointer, so other holders of this metadata see it too.
  if (metadata) metadata->RemoteDst = pc->RemoteDestination();
  fill(t->info_, std::move(metadata), rule, pc->Chains(), uploadTotal, downloadTotal);
  t->id_ = t->info_.UUID.String();
  m.Join(t);
  return t;
}

}  // namespace core::tunnel::statistic
