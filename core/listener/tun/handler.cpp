/*
 * Splits what the TUN stack accepts into DNS for the hijack targets, answered here, and everything
 * else, passed to the listener bridge. NewConnection and NewPacketConnection test the destination
 * against the list from ParseDnsHijack and pick the path once per connection or session. Both DNS
 * paths end in RelayDnsPacket: TCP answers its queries one after another, while UDP starts a task
 * per datagram so that a slow lookup does not hold up the next read. Those tasks share the packet
 * connection and an atomic flag that tells them the session has ended.
 */
#include <atomic>

#include "core/common/pool/pool.hpp"
#include "core/component/resolver/resolver.hpp"
#include "core/dns/util.hpp"
#include "core/listener/tun/inbound.hpp"
#include "core/log/log.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::listener::tun {

namespace {

using common::errors::Fail;
using common::errors::Wrap;
using component::resolver::dnsclient::Msg;

// Bounds the query size: a TCP query may fill all 16384 bytes, a UDP one 16384 - 1024 = 15360,
// because its payload starts after the head room.
constexpr size_t kDnsBuffer = 16384;
constexpr size_t kDnsHeadRoom = 1024;
// Renewed for each TCP message and covers its length prefix and body together, so an idle client
// is let go after ten seconds.
constexpr auto kDnsReadTimeout = std::chrono::seconds(10);
constexpr auto kDnsAnswerTimeout = std::chrono::seconds(5);

// Errors that only say the session is over. serveDnsUdp ends with success on these and reports the
// others.
bool closedError(const Error& e) {
  return e == common::errors::ErrEOF || e == common::errors::ErrClosed || e == common::errors::ErrConnReset ||
         e == common::errors::ErrUnexpectedEOF || e.Code() == boost::asio::error::broken_pipe;
}

// The stack's packet connection as the bridge reads it: destinations as SOCKS addresses.
class bridgeConn final : public handler::PacketConn {
 public:
  explicit bridgeConn(tunstack::PacketConnPtr c) : c_(std::move(c)) {}
  Task<Result<std::pair<size_t, transport::socks5::Addr>>> ReadPacket(std::span<uint8_t> buf) override {
    auto r = co_await c_->ReadPacket(buf);
    if (!r) co_return Fail(r.error());
    co_return std::pair{r->first, transport::socks5::ParseAddrToSocksAddr(r->second)};
  }
  Task<Result<size_t>> WritePacket(std::span<const uint8_t> b, net::AddrPort from) override {
    co_return co_await c_->WritePacket(b, std::move(from));
  }
  Status Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return net::Addr{.network = "udp", .ip = c_->LocalAddr()}; }

 private:
  tunstack::PacketConnPtr c_;
};

net::Addr tcpAddr(const net::AddrPort& a) { return net::Addr{.network = "tcp", .ip = a}; }

}  // namespace

Result<std::vector<DnsAdd>> ParseDnsHijack(const std::vector<std::string>& texts,
                                           const std::vector<common::nnip::Prefix>& inet4,
                                           const std::vector<common::nnip::Prefix>& inet6) {
  std::vector<DnsAdd> out;
  for (std::string text : texts) {
    if (auto at = text.find("://"); at != std::string::npos) text = text.substr(at + 3);
    if (auto at = text.find("any"); at != std::string::npos) text.replace(at, 3, "0.0.0.0");
    auto ap = net::ParseAddrPort(text);
    if (!ap) return Fail(Wrap(ap.error(), "parse dns-hijack url error"));
    out.push_back(*ap);
  }
  for (const auto* list : {&inet4, &inet6}) {
    for (const auto& p : *list) {
      if (!p.addr) continue;
      // An address at the end of the space has none after it: that entry never matches.
      if (auto next = tunstack::NextAddr(*p.addr)) out.push_back({*next, 53});
    }
  }
  return out;
}

// The wire bytes are only a view: both callers hold their pooled buffer until this task has
// finished.
Task<Result<std::vector<uint8_t>>> RelayDnsPacket(Context ctx, std::span<const uint8_t> wire, bool udp) {
  auto query = Msg::Unpack(wire);
  if (!query) co_return Fail(query.error());
  // The handler gets a clone because the query itself is still needed afterwards, for the reply's
  // header, the failure reply, the UDP limit and the truncated reply.
  auto served = component::resolver::ServeMsg(ctx, query->Clone());
  auto answer = co_await std::move(served);
  Msg reply;
  if (!answer) {
    reply = dns::FailureReply(*query);
  } else {
    reply = std::move(*answer);
    // Passes the handler's own response code back in, so that an answer such as NXDOMAIN keeps its
    // meaning.
    dns::MakeReply(reply, *query, reply.Rcode());
  }
  auto packed = reply.Pack();
  if (!packed) co_return Fail(packed.error());
  // Over TCP 65535 is the largest size the two-byte length prefix can carry, and serveDnsTcp
  // relies on this when it frames the reply.
  const size_t limit = udp ? std::min(dns::UDPLimit(*query), handler::kMaxDatagram) : 65535;
  if (packed->size() > limit) {
    // Too large for the client's datagrams (or for the length field over TCP): the header and
    // question with TC set, so that a client asks again over TCP instead of reading a cut reply.
    auto cut = dns::TruncatedReply(reply, *query).Pack();
    if (!cut) co_return Fail(cut.error());
    co_return std::move(*cut);
  }
  co_return std::move(*packed);
}

ListenerHandler::ListenerHandler(constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                                 adapter::inbound::Additions additions, std::vector<DnsAdd> dnsAdds)
    : DnsAdds(std::move(dnsAdds)),
      base_(std::move(tcpIn), std::move(udpIn), constant::Type::TUN, std::move(additions)) {}

bool ListenerHandler::ShouldHijackDns(const net::AddrPort& d) const {
  const net::IP a = net::Unmap(d.addr);
  if (d.port == 53) {
    if (a.is_v4() && a.to_v4().to_bytes()[0] == 127) return true;
    if (a.is_v6() && a.to_v6().is_loopback()) return true;
  }
  for (const auto& e : DnsAdds) {
    if (e.addr == d.addr && e.port == d.port) return true;
    // An unspecified entry, as "any:53" gives, stands for every address on port 53, IPv6
    // destinations included.
    if (e.addr.is_unspecified() && d.port == 53) return true;
  }
  return false;
}

Task<Status> ListenerHandler::NewConnection(Context ctx, net::ConnPtr conn, tunstack::Description d) {
  if (!ShouldHijackDns(d.Destination)) {
    auto passed = base_.NewConnection(std::move(ctx), std::move(conn), tcpAddr(d.Source),
                                      transport::socks5::ParseAddrToSocksAddr(d.Destination));
    co_return co_await std::move(passed);
  }
  log::Debugln("[DNS] hijack tcp:%s", d.Destination.String());
  auto served = serveDnsTcp(std::move(conn));
  co_return co_await std::move(served);
}

// One buffer serves the whole connection, which works because the next query is read only after
// the reply to the last one is written. A failed read, a timeout or an oversized query ends the
// loop with success; only a failed relay or write is returned as an error.
Task<Status> ListenerHandler::serveDnsTcp(net::ConnPtr conn) {
  common::pool::Buffer buf = common::pool::Get(kDnsBuffer);
  Status result;
  for (;;) {
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kDnsReadTimeout);
    uint8_t len[2];
    if (auto st = co_await net::ReadFull(*conn, len); !st) break;
    // The length is big-endian: the bytes 1 and 44 give 1 * 256 + 44 = 300.
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    if (n > buf.size()) break;
    if (auto st = co_await net::ReadFull(*conn, buf.Bytes().first(n)); !st) break;
    // A fresh context for each query, so the five seconds limit one answer and not the connection.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDnsAnswerTimeout);
    auto relayed = RelayDnsPacket(ctx, buf.Bytes().first(n));
    auto reply = co_await std::move(relayed);
    cancel();
    if (!reply) {
      result = Fail(reply.error());
      break;
    }
    // Prefix and message go out in a single write.
    std::vector<uint8_t> framed(2 + reply->size());
    framed[0] = static_cast<uint8_t>(reply->size() >> 8);
    framed[1] = static_cast<uint8_t>(reply->size());
    std::copy(reply->begin(), reply->end(), framed.begin() + 2);
    if (auto w = co_await conn->Write(framed); !w) {
      result = Fail(w.error());
      break;
    }
  }
  (void)conn->Close();
  co_return result;
}

Task<Status> ListenerHandler::NewPacketConnection(Context ctx, tunstack::PacketConnPtr conn, tunstack::Description d) {
  // Decided by the session's first destination; later packets of a hijacked session are not tested
  // again.
  if (!ShouldHijackDns(d.Destination)) {
    auto bridged = std::make_shared<bridgeConn>(std::move(conn));
    auto passed = base_.NewPacketConnection(std::move(ctx), bridged, net::Addr{.network = "udp", .ip = d.Source});
    co_return co_await std::move(passed);
  }
  log::Debugln("[DNS] hijack udp:%s from %s", d.Destination.String(), d.Source.String());
  auto served = serveDnsUdp(std::move(conn));
  co_return co_await std::move(served);
}

namespace {

// One answer of a hijacked UDP session, in a task of its own; dropped once the session ended.
Task<void> answerUdp(tunstack::PacketConnPtr conn, std::shared_ptr<std::atomic<bool>> ended, common::pool::Buffer buf,
                     size_t n, net::AddrPort from) {
  // The task owns the buffer, which holds the query first and then the reply. The reply is copied
  // over the query only once the relay is done with it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDnsAnswerTimeout);
  auto relayed = RelayDnsPacket(ctx, buf.Bytes().subspan(kDnsHeadRoom, n), true);
  auto reply = co_await std::move(relayed);
  cancel();
  // A failed relay sends nothing, and the client is left to ask again.
  if (!reply || ended->load()) co_return;
  std::copy(reply->begin(), reply->end(), buf.data() + kDnsHeadRoom);
  // The reply goes out with the address the query was sent to as its source, since a client
  // expects its answer from there.
  auto written = conn->WritePacket(buf.Bytes().subspan(kDnsHeadRoom, reply->size()), from);
  (void)co_await std::move(written);
}

}  // namespace

Task<Status> ListenerHandler::serveDnsUdp(tunstack::PacketConnPtr conn) {
  // Shared with the tasks because they can outlive this coroutine's frame.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Status result;
  for (;;) {
    // Each datagram needs a buffer of its own, as the previous one now belongs to an answer that
    // may still be in progress.
    common::pool::Buffer buf = common::pool::Get(kDnsBuffer);
    auto r = co_await conn->ReadPacket(buf.Bytes().subspan(kDnsHeadRoom));
    if (!r) {
      if (!closedError(r.error())) result = Fail(r.error());
      break;
    }
    common::task::Spawn(answerUdp(conn, ended, std::move(buf), r->first, r->second), "tun dns answer");
  }
  // Answers still being computed are dropped: the session is over.
  ended->store(true);
  (void)conn->Close();
  co_return result;
}

void ListenerHandler::NewError(Context ctx, const Error& err) { base_.NewError(std::move(ctx), err); }

}  // namespace core::listener::tun
