#include "core/listener/vmess/vmess.hpp"

#include <cstring>
#include <mutex>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "core/common/net/upstream.hpp"
#include "core/common/pool/pool.hpp"
#include "core/common/task/event.hpp"
#include "core/listener/base.hpp"
#include "core/listener/handler/handler.hpp"
#include "core/log/log.hpp"

namespace core::listener::vmess {

namespace tv = transport::vmess;
namespace inbound = adapter::inbound;
using common::task::Context;
using common::task::Task;

namespace {

// The VMess server's calls, passed to the bridge.
class bridge final : public tv::Handler {
 public:
  explicit bridge(handler::ListenerHandlerPtr h) : h_(std::move(h)) {}
  // Each call holds the bridge's handler for as long as it runs.
  Task<Status> NewConnection(Context ctx, net::ConnPtr conn, net::Addr source,
                             transport::socks5::Addr destination) override {
    auto h = h_;
    auto served = h->NewConnection(std::move(ctx), std::move(conn), std::move(source), std::move(destination));
    co_return co_await std::move(served);
  }
  Task<Status> NewPacketConnection(Context ctx, tv::PacketSessionPtr session, net::Addr source) override {
    auto h = h_;
    auto served = h->NewPacketConnection(std::move(ctx), std::move(session), std::move(source));
    co_return co_await std::move(served);
  }
  void NewError(Context ctx, const Error& err) override { h_->NewError(std::move(ctx), err); }

 private:
  handler::ListenerHandlerPtr h_;
};

}  // namespace

tv::HandlerPtr NewHandler(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, inbound::Additions additions) {
  return std::make_shared<bridge>(std::make_shared<handler::ListenerHandler>(
      std::move(tcpIn), std::move(udpIn), constant::Type::VMESS, std::move(additions)));
}

struct Listener::State {
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  VmessServer config;
  std::vector<std::shared_ptr<net::TcpListenerGroup>> listeners;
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
                                            tv::ServerOptions{.HandshakeTimeout = vmessHandshakeTimeout});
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
    auto l = net::ListenGroup("tcp", addr, InboundListenOptions());
    if (!l) {
      for (auto& open : s->listeners) (void)open->Close();
      (void)s->service->Close();
      return Fail(l.error());
    }
    s->listeners.push_back(std::move(*l));
  }
  const ConnHandler handle = [service = s->service](net::ConnPtr c) { return handleConn(service, std::move(c)); };
  for (auto& l : s->listeners) StartAcceptLoops(*l, s->closed, handle, "vmess connection");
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
