#include "core/context/context.hpp"

namespace core::context {

namespace {
// Ids come from the cryptographic random source; should it fail, the nil id is used rather
// than refusing the work.
uuid::UUID newID() { return uuid::NewV4().value_or(uuid::Nil); }
}  // namespace

ConnContextPtr NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(newID(), std::move(metadata), net::NewBufferedConn(std::move(conn)));
}

PacketConnContextPtr NewPacketConnContext(constant::MetadataPtr metadata) {
  return std::make_shared<PacketConnContext>(newID(), std::move(metadata));
}

DNSMsg AdoptDNSMsg(ldns_struct_pkt* pkt) {
  if (!pkt) return nullptr;
  return std::make_shared<component::resolver::dnsclient::Msg>(pkt);
}

DNSContextPtr NewDNSContext(task::Context parent, DNSMsg msg) {
  return std::make_shared<DNSContext>(std::move(parent), newID(), std::move(msg));
}

}  // namespace core::context
