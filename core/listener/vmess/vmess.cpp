#include "core/listener/vmess/vmess.hpp"

#include <cstring>
#include <mutex>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/event.hpp"
#include "core/listener/base.hpp"
#include "core/log/log.hpp"

namespace core::listener::vmess {

namespace tv = transport::vmess;
namespace inbound = adapter::inbound;
using common::task::Context;
using common::task::Task;

namespace {

constexpr size_t kPacketBuffer = 16384;
constexpr size_t kHeadRoom = 1024;

// The stream handed to the tunnel: its first Close releases the server's task.
class waitCloseConn final : public net::ConnWrapper {
 public:
  waitCloseConn(net::ConnPtr c, net::Addr source) : net::ConnWrapper(std::move(c)), rAddr_(std::move(source)) {}
  Status Close() override {
    done_.Set();
    return conn_->Close();
  }
  net::Addr RemoteAddr() const override { return rAddr_; }
  const common::task::Event& Done() const { return done_; }

 private:
  net::Addr rAddr_;
  common::task::Event done_;
};

struct packetCall {
  std::mutex mu;
  tv::PacketSessionPtr session;  // cleared when the call ends
};

class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<packetCall> call, net::Addr rAddr, net::Addr lAddr, common::pool::Buffer buf, size_t n)
      : call_(std::move(call)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)), buf_(std::move(buf)), n_(n) {}
  std::span<const uint8_t> Data() const override { return {buf_.data() + kHeadRoom, n_}; }
  void Drop() override { buf_ = {}; }
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return lAddr_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, net::AddrPort addr) override {
    tv::PacketSessionPtr s;
    {
      std::lock_guard l(call_->mu);
      s = call_->session;
    }
    if (!s) co_return Fail("writeBack to closed connection");
    size_t n = std::min(b.size(), kPacketBuffer - kHeadRoom);
    co_return co_await s->WritePacket(b.first(n), addr);
  }

 private:
  std::shared_ptr<packetCall> call_;
  net::Addr rAddr_, lAddr_;
  common::pool::Buffer buf_;
  size_t n_;
};

class bridge final : public tv::Handler {
 public:
  bridge(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, inbound::Additions additions)
      : tcpIn_(std::move(tcpIn)), udpIn_(std::move(udpIn)), additions_(std::move(additions)) {}

  Task<Status> NewConnection(Context, net::ConnPtr conn, net::Addr source,
                             transport::socks5::Addr destination) override {
    auto w = std::make_shared<waitCloseConn>(std::move(conn), std::move(source));
    auto ctx = inbound::NewSocket(destination, w, constant::Type::VMESS, additions_);
    if (auto s = co_await tcpIn_->Send(ctx); !s) {
      (void)w->Close();
      co_return Status{};
    }
    co_await w->Done().Wait();
    co_return Status{};
  }

  Task<Status> NewPacketConnection(Context, tv::PacketSessionPtr session, net::Addr source) override {
    auto call = std::make_shared<packetCall>();
    call->session = session;
    net::Addr lAddr = session->LocalAddr();
    Status result;
    for (;;) {
      common::pool::Buffer buf = common::pool::Get(kPacketBuffer);
      auto r = co_await session->ReadPacket(buf.Bytes().subspan(kHeadRoom));
      if (!r) {
        if (!(r.error() == common::errors::ErrEOF || r.error() == common::errors::ErrClosed ||
              r.error() == common::errors::ErrUnexpectedEOF)) {
          result = Fail(r.error());
        }
        break;
      }
      auto p = std::make_shared<packet>(call, source, lAddr, std::move(buf), r->first);
      auto pa = inbound::NewPacket(r->second, p, constant::Type::VMESS, additions_);
      (void)udpIn_->TrySend(pa);  // a full queue drops the datagram
    }
    {
      std::lock_guard l(call->mu);
      call->session.reset();
    }
    (void)session->Close();
    co_return result;
  }

  void NewError(Context, const Error& err) override { log::Warnln("%s listener get error: %+v", "Vmess", err); }

 private:
  constant::TCPQueue tcpIn_;
  constant::UDPQueue udpIn_;
  inbound::Additions additions_;
};

}  // namespace

tv::HandlerPtr NewHandler(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, inbound::Additions additions) {
  return std::make_shared<bridge>(std::move(tcpIn), std::move(udpIn), std::move(additions));
}

struct Listener::State {
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  VmessServer config;
  std::vector<std::shared_ptr<net::TcpListener>> listeners;
  std::shared_ptr<tv::Server> service;
};

namespace {

Task<void> handleConn(std::shared_ptr<tv::Server> service, net::ConnPtr conn) {
  auto source = conn->RemoteAddr();
  auto s = co_await service->HandleConn(Context::Background(), conn, source);
  if (!s) (void)conn->Close();
}

}  // namespace

Result<std::shared_ptr<Listener>> New(const VmessServer& config, constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                                      inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-VMESS"), inbound::WithSpecialRules("")};
  auto s = std::make_shared<Listener::State>();
  s->config = config;
  s->service = std::make_shared<tv::Server>(NewHandler(std::move(tcpIn), std::move(udpIn), std::move(additions)),
                                            tv::ServerOptions{});
  std::vector<std::string> names, uuids;
  std::vector<int> alters;
  for (const auto& u : config.Users) {
    names.push_back(u.Username);
    uuids.push_back(u.UUID);
    alters.push_back(u.AlterID);
  }
  if (auto st = s->service->UpdateUsers(names, uuids, alters); !st) return Fail(st.error());
  if (auto st = s->service->Start(); !st) return Fail(st.error());
  size_t start = 0;
  while (start <= config.Listen.size()) {
    size_t comma = std::min(config.Listen.find(',', start), config.Listen.size());
    std::string addr = config.Listen.substr(start, comma - start);
    start = comma + 1;
    auto l = net::Listen("tcp", addr, InboundListenOptions());
    if (!l) {
      for (auto& open : s->listeners) (void)open->Close();
      (void)s->service->Close();
      return Fail(l.error());
    }
    s->listeners.push_back(std::move(*l));
  }
  for (auto& l : s->listeners) {
    StartAcceptLoop(
        l, s->closed, [service = s->service](net::ConnPtr c) { return handleConn(service, std::move(c)); },
        "vmess connection");
  }
  auto out = std::shared_ptr<Listener>(new Listener());
  out->s_ = std::move(s);
  return out;
}

Listener::~Listener() = default;

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& l : s_->listeners) out.push_back(net::Addr{"tcp", l->LocalAddr(), ""});
  return out;
}

Status Listener::Close() {
  s_->closed->store(true);
  Status result;
  for (auto& l : s_->listeners) {
    if (auto st = l->Close(); !st) result = st;
  }
  (void)s_->service->Close();
  return result;
}

std::string Listener::Config() const { return s_->config.String(); }

Result<std::tuple<std::string, std::string, std::string>> ParseVmessURL(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return Fail(Error("parse vmess url: " + u.error().message()));
  std::string host(u->encoded_host_and_port());
  std::string user = u->has_userinfo() ? std::string(u->user()) : "";
  std::string pass = u->has_password() ? std::string(u->password()) : "";
  return std::tuple{host, user, pass};
}

}  // namespace core::listener::vmess
