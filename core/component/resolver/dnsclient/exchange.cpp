/*
 * Sends one DNS query to a server and waits for the message that answers it. Exchange runs
 * ExchangeOver for UDP and, when the reply is truncated, once more for TCP. ExchangeOver dials,
 * lends the connection to ExchangeConn and closes it afterwards. ExchangeConn packs the query and
 * passes the bytes to the helper for the transport, under the caller's context.
 */
#include "core/component/resolver/dnsclient/exchange.hpp"

#include <array>

#include "core/common/format/format.hpp"
#include "core/common/net/tcp.hpp"

namespace core::component::resolver::dnsclient {

namespace net = common::net;
namespace task = common::task;

// The address is parsed first, so a bad one is reported even when the network is unknown too. Only
// the prefix of network counts: "udp4" dials just as "udp" does.
Task<Result<net::ConnPtr>> PlainDial(Context ctx, std::string network, std::string address) {
  auto ap = net::ParseAddrPort(address);
  if (!ap) co_return Fail(ap.error());
  if (network.starts_with("udp")) co_return co_await net::DialUdp(ctx, *ap);
  if (network.starts_with("tcp")) co_return co_await net::DialTcp(ctx, *ap);
  co_return Fail(Sprintf("unknown network %s", network));
}

namespace {

// The largest message either transport can carry.
constexpr size_t kMaxMessage = 65535;

// Both helpers below are awaited at once by ExchangeConn, which owns query and conn.
Task<Result<Msg>> exchangeUdp(net::Conn& conn, const Msg& query, std::span<const uint8_t> wire) {
  auto w = co_await conn.Write(wire);
  if (!w) co_return Fail(w.error());
  std::vector<uint8_t> buf(kMaxMessage);
  // The loop has no time limit of its own: it ends on a matching reply, a read error or the
  // context ExchangeConn wraps around it.
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return Fail(n.error());
    auto reply = Msg::Unpack(std::span<const uint8_t>(buf.data(), *n));
    // Stray or forged datagrams are ignored; the real answer may still come.
    if (reply && IsReplyTo(query, *reply)) co_return std::move(*reply);
  }
}

Task<Result<Msg>> exchangeTcp(net::Conn& conn, const Msg& query, std::span<const uint8_t> wire) {
  if (wire.size() > kMaxMessage) co_return Fail(std::string("dns message too long"));
  std::vector<uint8_t> framed(wire.size() + 2);
  // The length goes high byte first: 300 bytes are sent as 0x01 0x2C, and the same two bytes read
  // back below give 256 + 44.
  framed[0] = static_cast<uint8_t>(wire.size() >> 8);
  framed[1] = static_cast<uint8_t>(wire.size());
  std::copy(wire.begin(), wire.end(), framed.begin() + 2);
  auto w = co_await conn.Write(framed);
  if (!w) co_return Fail(w.error());
  std::array<uint8_t, 2> len{};
  // A stream may deliver the prefix or the body in pieces, so both are read with ReadFull, not a
  // single Read.
  auto rl = co_await net::ReadFull(conn, len);
  if (!rl) co_return Fail(rl.error());
  const size_t size = (size_t{len[0]} << 8) | len[1];
  if (size == 0) co_return Fail(std::string("empty dns message"));
  std::vector<uint8_t> buf(size);
  auto rb = co_await net::ReadFull(conn, buf);
  if (!rb) co_return Fail(rb.error());
  auto reply = Msg::Unpack(buf);
  if (!reply) co_return Fail(reply.error());
  if (!IsReplyTo(query, *reply)) co_return Fail(std::string("dns answer does not match the query"));
  co_return std::move(*reply);
}

}  // namespace

Task<Result<Msg>> ExchangeConn(Context ctx, net::Conn& conn, Transport transport, Msg query) {
  // The packed bytes must stay in this frame until the helper ends, because the helper holds only
  // a span over them.
  auto wire = query.Pack();
  if (!wire) co_return Fail(wire.error());
  if (transport == Transport::Udp) {
    co_return co_await task::WithContext(ctx, exchangeUdp(conn, query, *wire));
  }
  co_return co_await task::WithContext(ctx, exchangeTcp(conn, query, *wire));
}

Task<Result<Msg>> ExchangeOver(Context ctx, DialFunc dial, std::string server, Transport transport, Msg query) {
  auto conn = co_await dial(ctx, transport == Transport::Udp ? "udp" : "tcp", server);
  if (!conn) co_return Fail(conn.error());
  // An error is not returned at once here, so the connection is closed after a failed exchange as
  // well.
  auto reply = co_await ExchangeConn(ctx, **conn, transport, std::move(query));
  (void)(*conn)->Close();
  co_return reply;
}

Task<Result<Msg>> Exchange(Context ctx, DialFunc dial, std::string server, Msg query) {
  // ExchangeOver consumes its query, so UDP gets a clone and the TCP attempt can send the same id
  // and question. A UDP failure is returned as it is; only truncation leads to TCP.
  auto reply = co_await ExchangeOver(ctx, dial, server, Transport::Udp, query.Clone());
  if (!reply || !reply->Truncated()) co_return reply;
  co_return co_await ExchangeOver(ctx, dial, server, Transport::Tcp, std::move(query));
}

}  // namespace core::component::resolver::dnsclient
