#include "core/common/pool/pool.hpp"
#include "core/common/task/context.hpp"
#include "core/log/log.hpp"
#include "core/listener/base.hpp"
#include "core/listener/socks/socks.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::listener::socks {

namespace task = common::task;
namespace socks5 = transport::socks5;

namespace {

constexpr size_t kReceiveBuffer = 16384;

// One received datagram: the payload is a view into the pooled buffer it owns until Drop.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<net::UdpConn> pc, net::AddrPort rAddr, std::span<const uint8_t> payload,
         common::pool::Buffer buf)
      : pc_(std::move(pc)), rAddr_(rAddr), payload_(payload), bufRef_(std::move(buf)) {}
  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override {
    std::lock_guard l(mu_);
    payload_ = {};
    bufRef_ = {};
  }
  net::Addr LocalAddr() const override { return {.network = "udp", .ip = rAddr_}; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }
  // Replies go back, SOCKS-framed, from the socket the datagram came to.
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort from) override {
    auto datagram = socks5::EncodeUDPPacket(socks5::ParseAddrToSocksAddr(from), b);
    if (!datagram) co_return Fail(datagram.error());
    co_return co_await pc_->WriteTo(*datagram, rAddr_);
  }

 private:
  std::shared_ptr<net::UdpConn> pc_;
  net::AddrPort rAddr_;
  std::mutex mu_;
  std::span<const uint8_t> payload_;
  common::pool::Buffer bufRef_;
};

// How long a datagram waits for its client's association to be recorded, and how many of one
// client's datagrams wait at most (the rest are dropped and counted).
constexpr auto kAssociationWait = std::chrono::seconds(2);
constexpr int kWaitingPerClient = 4;

std::atomic<uint64_t> droppedWaiting{0};

Task<Result<bool>> associatedOnce(task::Event changed, net::IP from) {
  for (;;) {
    if (Associated(from)) co_return true;
    if (!Associating(from)) co_return false;
    if (auto w = co_await changed.Wait(); !w) co_return Fail(w.error());
    auto next = NextChange(from);
    if (!next) co_return Associated(from);
    changed = *next;
  }
}

// Waits, without polling, until the client's handshake has recorded its association (or ended
// without one, or the wait is over), then hands the datagram on.
Task<void> awaitAssociation(constant::PacketAdapterPtr p, constant::UDPQueue in, net::IP from, task::Event changed) {
  struct stop {
    net::IP ip;
    ~stop() { StopWaiting(ip); }
  } done{from};
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), kAssociationWait);
  auto wait = associatedOnce(std::move(changed), from);
  auto ok = co_await task::WithContext(ctx, std::move(wait));
  cancel();
  if (!ok || !*ok || !in->TrySend(p)) p->Drop();
}

Task<void> readLoop(std::shared_ptr<net::UdpConn> pc, std::shared_ptr<std::atomic<bool>> closed, constant::UDPQueue in,
                    Additions additions) {
  for (;;) {
    auto buf = common::pool::Get(kReceiveBuffer);
    auto r = co_await pc->ReadFrom(buf.Bytes());
    if (!r) {
      if (closed->load() || r.error() == common::errors::ErrClosed) co_return;
      continue;
    }
    const auto [n, from] = *r;
    auto datagram = socks5::DecodeUDPPacket(buf.Bytes().first(n));
    if (!datagram) continue;
    const auto target = datagram->Addr;
    const auto payload = datagram->Payload;
    auto p = std::make_shared<packet>(pc, from, payload, std::move(buf));
    auto adapted = adapter::inbound::NewPacket(target, p, constant::Type::SOCKS5, additions);
    // Only clients holding a live association may relay; one whose handshake is still being
    // recorded gets a moment.
    if (Associated(from.addr)) {
      if (!in->TrySend(adapted)) p->Drop();
    } else if (auto changed = StartWaiting(from.addr, kWaitingPerClient)) {
      task::Spawn(task::NewStrand(), awaitAssociation(adapted, in, from.addr, *changed), "socks udp wait");
    } else if (Associated(from.addr)) {  // recorded meanwhile
      if (!in->TrySend(adapted)) p->Drop();
    } else {
      if (Associating(from.addr)) {
        const uint64_t n = droppedWaiting.fetch_add(1, std::memory_order_relaxed) + 1;
        if ((n & (n - 1)) == 0) log::Warnln("[SOCKS] %d datagrams dropped waiting for their association", n);
      }
      p->Drop();
    }
  }
}

}  // namespace

uint64_t DroppedWaitingDatagrams() { return droppedWaiting.load(std::memory_order_relaxed); }

Result<std::shared_ptr<UDPListener>> UDPListener::New(std::string addr, constant::UDPQueue in, Additions additions) {
  auto ap = UDPListenAddr(addr);
  if (!ap) return Fail(ap.error());
  auto pc = net::ListenUdp(*ap);
  if (!pc) return Fail(pc.error());
  if (additions.empty()) additions = defaultAdditions("DEFAULT-SOCKS");
  auto l = std::shared_ptr<UDPListener>(new UDPListener());
  l->packetConn_ = *pc;
  l->addr_ = std::move(addr);
  task::Spawn(task::NewStrand(), readLoop(l->packetConn_, l->closed_, std::move(in), std::move(additions)),
              "socks udp");
  return l;
}

UDPListener::~UDPListener() { (void)Close(); }

Status UDPListener::Close() {
  closed_->store(true);
  return packetConn_->Close();
}

}  // namespace core::listener::socks
