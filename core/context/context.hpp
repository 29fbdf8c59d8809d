// The records that accompany a unit of work through the core: an accepted TCP connection, a
// UDP session, a DNS query. Each carries a fresh random id.
//
//   auto ctx = NewConnContext(conn, metadata);     // ctx->Conn() can peek
//   auto dc = NewDNSContext(parent, msg);  if (dc->Done()) ...;  dc->SetType(DNSTypeHost);
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/net/bufferedconn.hpp"
#include "core/common/task/context.hpp"
#include "core/common/uuid/uuid.hpp"
#include "core/component/resolver/dnsclient/msg.hpp"
#include "core/constant/adapters.hpp"
#include "core/constant/context.hpp"

namespace core::context {

namespace net = common::net;
namespace uuid = common::uuid;
namespace task = common::task;
using task::Task;

// One accepted TCP connection on its way through the tunnel's TCP queue.
class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(uuid::UUID id, constant::MetadataPtr metadata, net::BufferedConnPtr conn)
      : id_(id), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

  uuid::UUID ID() const override { return id_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }
  net::BufferedConnPtr Conn() const override { return conn_; }

 private:
  uuid::UUID id_;
  constant::MetadataPtr metadata_;
  net::BufferedConnPtr conn_;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

// A new id, and conn behind a BufferedConn (conn itself when it already is one, so nothing it
// buffered is lost).
ConnContextPtr NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

// One UDP session that the tunnel opens towards an outbound.
class PacketConnContext final : public constant::PlainContext {
 public:
  PacketConnContext(uuid::UUID id, constant::MetadataPtr metadata) : id_(id), metadata_(std::move(metadata)) {}

  uuid::UUID ID() const override { return id_; }
  // The record of the session's first packet.
  constant::MetadataPtr Metadata() const { return metadata_; }
  // The outbound packet connection; nothing until injected.
  constant::PacketConnPtr PacketConn() const { return pc_.load(); }
  void InjectPacketConn(constant::PacketConnPtr pc) { pc_.store(std::move(pc)); }

 private:
  uuid::UUID id_;
  constant::MetadataPtr metadata_;
  std::atomic<constant::PacketConnPtr> pc_;
};
using PacketConnContextPtr = std::shared_ptr<PacketConnContext>;

PacketConnContextPtr NewPacketConnContext(constant::MetadataPtr metadata);

// A DNS message shared by the handlers of one query, freed with the last holder.
using DNSMsg = std::shared_ptr<component::resolver::dnsclient::Msg>;
// Takes ownership of pkt (nothing for a null pointer).
DNSMsg AdoptDNSMsg(ldns_struct_pkt* pkt);

// Which stage of the DNS handler chain answered a query.
inline constexpr std::string_view DNSTypeHost = "host";      // the hosts table
inline constexpr std::string_view DNSTypeFakeIP = "fakeip";  // the fake-address pool
inline constexpr std::string_view DNSTypeRaw = "raw";        // the upstream resolver

// One DNS query passing through the handler chain. It serves as the query's cancellation
// context: the parent's deadline, done signal and error are its own, and it converts to the
// parent wherever a Context is expected. Type and SetType belong to the task handling the query.
class DNSContext final : public constant::PlainContext {
 public:
  DNSContext(task::Context parent, uuid::UUID id, DNSMsg msg)
      : parent_(std::move(parent)), id_(id), msg_(std::move(msg)) {}

  uuid::UUID ID() const override { return id_; }
  const DNSMsg& Msg() const { return msg_; }
  const std::string& Type() const { return tp_; }
  void SetType(std::string_view tp) { tp_ = tp; }

  bool Done() const { return parent_.Done(); }
  std::optional<Error> Err() const { return parent_.Err(); }
  std::optional<task::TimePoint> Deadline() const { return parent_.Deadline(); }
  Task<Status> Wait() const { return parent_.Wait(); }
  operator task::Context() const { return parent_; }

 private:
  task::Context parent_;
  uuid::UUID id_;
  DNSMsg msg_;
  std::string tp_;
};
using DNSContextPtr = std::shared_ptr<DNSContext>;

DNSContextPtr NewDNSContext(task::Context parent, DNSMsg msg);

}  // namespace core::context
