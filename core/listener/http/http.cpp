#include "core/listener/http/http.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http.hpp>

#include "core/adapter/outbound/base.hpp"
#include "core/common/base64/base64.hpp"
#include "core/common/net/handover.hpp"
#include "core/common/net/relay.hpp"
#include "core/common/task/event.hpp"
#include "core/common/utils/strings.hpp"
#include "core/listener/auth.hpp"
#include "core/listener/http/message.hpp"
#include "core/log/log.hpp"
#include "core/transport/socks5/socks5.hpp"

namespace core::listener::http {

namespace beast = boost::beast;
namespace bh = boost::beast::http;
namespace socks5 = transport::socks5;

namespace {

Task<Status> writeText(net::Conn& c, const std::string& text) {
  auto w = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!w) co_return Fail(w.error());
  co_return Status{};
}

std::string bareResponse(unsigned version, unsigned status, std::vector<std::pair<std::string, std::string>> fields,
                         bool keepAlive) {
  if (keepAlive) {
    fields.insert(fields.end(),
                  {{"Proxy-Connection", "keep-alive"}, {"Connection", "keep-alive"}, {"Keep-Alive", keepAliveValue()}});
  } else {
    fields.emplace_back("Connection", "close");
  }
  fields.emplace_back("Content-Length", "0");
  return component::http::WriteHead(Sprintf("HTTP/%d.%d %03d %s", version / 10, version % 10, status,
                                            std::string(bh::obsolete_reason(static_cast<bh::status>(status)))),
                                    fields);
}

// Answers a request that cannot be served and ends the connection.
Task<void> refuse(net::BufferedConnPtr conn, unsigned status) {
  (void)co_await writeText(*conn, bareResponse(11, status, {}, false));
  (void)conn->Close();
}

// The next request head. The first must come within the handshake limit; a kept-alive
// connection may then wait up to its idle limit for the first byte of the next one.
Task<Result<std::string>> readRequestHead(net::BufferedConn& conn, bool first) {
  if (!first) {
    (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + keepAliveIdleTimeout);
    auto next = co_await conn.Reader().Peek(1);
    if (next.data.empty()) co_return Fail(next.err.value_or(common::errors::ErrEOF));
  }
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + handshakeTimeout);
  auto head = co_await ReadHead(conn, maxHeadSize);
  (void)conn.SetReadDeadline({});
  co_return head;
}

// The credential check: nothing when the request may pass, else the status to answer.
std::optional<unsigned> authenticate(const Request& req, const AuthCachePtr& cache, const std::string& remote) {
  auto authenticator = Authenticator();
  if (!authenticator) return std::nullopt;
  auto it = req.find(bh::field::proxy_authorization);
  std::string_view value = it == req.end() ? std::string_view() : std::string_view(it->value());
  if (!value.starts_with("Basic ") || value.size() == 6) return 407u;
  const std::string credential(value.substr(6));
  std::optional<bool> ok;
  {
    std::lock_guard l(cache->mu);
    if (cache->filledFor.lock() != authenticator) {
      (void)cache->verdicts->Clear();
      cache->filledFor = authenticator;
    }
    ok = cache->verdicts->Get(credential);
  }
  if (!ok) {
    auto decoded = common::base64::Decode(credential, common::base64::StdEncoding);
    const size_t colon = decoded ? decoded->find(':') : std::string::npos;
    ok = decoded && colon != std::string::npos &&
         authenticator->Verify(std::string_view(*decoded).substr(0, colon),
                               std::string_view(*decoded).substr(colon + 1));
    cache->verdicts->Set(credential, *ok);
  }
  if (!*ok) {
    log::Infoln("Auth failed from %s", remote);
    return 403u;
  }
  return std::nullopt;
}

// The upstream of a plain HTTP exchange: the tunnel dials it as a plain HTTP connection whose
// first bytes are head, sends head, and hands the dialed connection back, so that the rest of
// the exchange (a body above all) moves between the real connections as a relay's bytes do.
struct upstreamConn {
  net::HandoverPtr handover;  // closing it lets the tunnel end the connection
  net::BufferedConnPtr conn;
  net::RelayLimits limits;
  ~upstreamConn() {
    if (handover) (void)handover->Close();
  }
};
using upstreamPtr = std::unique_ptr<upstreamConn>;

Task<Result<upstreamPtr>> dialThroughTunnel(std::string hostPort, net::Addr source, constant::TCPQueue in,
                                            Additions additions, const std::string& head) {
  auto target = socks5::ParseAddr(hostPort);
  if (!target) co_return Fail(Errorf("invalid target %s", hostPort));
  auto h = net::NewHandover(std::vector<uint8_t>(head.begin(), head.end()), source);
  auto cc = adapter::inbound::NewHTTP(*target, source, h, additions);
  auto up = std::make_unique<upstreamConn>();
  up->handover = h;
  if (auto st = co_await in->Send(cc); !st) co_return Fail(st.error());
  auto given = co_await h->Taken();
  if (!given) co_return Fail(given.error());
  up->conn = net::NewBufferedConn(given->conn);
  up->limits = given->limits;
  co_return up;
}

// Relays an upgrade request (WebSocket and the like) through one tunnel connection. Owns
// the client connection. An upgrade request carries no body: what follows its head belongs to
// the upgraded protocol.
Task<void> handleUpgrade(net::BufferedConnPtr conn, std::shared_ptr<Request> reqPtr, constant::TCPQueue in,
                         Additions additions) {
  Request& req = *reqPtr;
  struct closer {
    net::ConnPtr c;
    ~closer() { (void)c->Close(); }
  } closeClient{conn};
  removeProxyHeaders(req);
  const std::string target = upstreamAddress(req);
  auto upstream = co_await dialThroughTunnel(target, conn->RemoteAddr(), in, additions, originForm(req));
  if (!upstream) co_return;
  auto near = (*upstream)->conn;
  auto head = co_await ReadHead(*near, maxHeadSize);
  if (!head) co_return;
  auto resp = ParseResponse(*head);
  if (!resp) co_return;
  removeProxyHeaders(*resp);
  if (!co_await writeText(*conn, serializeHead(*resp))) co_return;
  if (resp->result_int() == 101) {
    co_await net::Relay(conn, near, (*upstream)->limits);
  }
  (void)near->Close();
}

// Answers with a generated status; the client connection stays when it may.
Task<Result<bool>> generated(net::BufferedConnPtr conn, unsigned version, unsigned status, bool keepAlive) {
  auto st = co_await writeText(*conn, bareResponse(version, status, {}, keepAlive));
  if (!st) co_return Fail(st.error());
  co_return keepAlive;
}

// A request body on its way upstream, sent in a task of its own while the answers come back:
// an upstream may answer 100 Continue before it reads the body, or its final answer early.
struct bodySend {
  common::task::Event done;
  bool finished = false;  // set before anything the task does can wake the exchange
  Status result;
};

// What endBody reports for a body it stopped.
const Error errBodyAbandoned = Error::Sentinel("request body abandoned");
using bodySendPtr = std::shared_ptr<bodySend>;

Task<void> sendBody(net::BufferedConnPtr conn, net::BufferedConnPtr near, BodyFraming framing, bodySendPtr s) {
  s->result = co_await copyBody(*conn, *near, framing);
  s->finished = true;
  // The upstream would wait for the rest of a body that failed: its answer can never come.
  if (!s->result) (void)near->Close();
  s->done.Set();
}

// Waits until the body's task has ended. abandon: the body is no longer wanted; a task still
// sending is stopped (the client connection cannot carry another request then).
Task<Status> endBody(const bodySendPtr& s, net::BufferedConn& conn, net::Conn& near, bool abandon) {
  if (!s) co_return Status{};
  const bool stopped = abandon && !s->finished;
  if (stopped) {
    (void)near.Close();
    (void)conn.SetReadDeadline(std::chrono::steady_clock::now());
  }
  (void)co_await s->done.Wait();
  if (stopped) {
    (void)conn.SetReadDeadline({});
    co_return Fail(errBodyAbandoned);
  }
  co_return s->result;
}

// The upstream's final answer; the interim ones (1xx other than 101) before it are passed on
// to a client that speaks HTTP/1.1. Nothing when the upstream ends or answers nonsense.
Task<std::optional<Response>> finalResponse(net::BufferedConn& conn, net::BufferedConn& near, unsigned version) {
  for (;;) {
    auto head = co_await ReadHead(near, maxHeadSize);
    if (!head) co_return std::nullopt;
    auto resp = ParseResponse(*head);
    if (!resp) co_return std::nullopt;
    const unsigned status = resp->result_int();
    if (status < 100 || status >= 200 || status == 101) co_return std::move(*resp);
    if (version < 11) continue;
    removeHopByHopHeaders(*resp);
    if (!co_await writeText(conn, serializeHead(*resp))) co_return std::nullopt;
  }
}

// The response body from upstream to the client. One of a known length or one that runs to the
// upstream's end moves as a relay's bytes do (spliced between plain TCP connections); a chunked
// one is checked chunk by chunk.
Task<Status> copyResponseBody(const net::BufferedConnPtr& near, const net::BufferedConnPtr& conn, BodyFraming f,
                              net::RelayLimits limits) {
  if (f.kind == BodyFraming::Length) co_return co_await net::Copy(near, conn, f.length, limits);
  if (f.kind == BodyFraming::UntilClose) co_return co_await net::Copy(near, conn, std::nullopt, limits);
  co_return co_await copyBody(*near, *conn, f);
}

// With the request head sent upstream (by the tunnel), sends the body upstream, then the
// response and its body back.
Task<Result<bool>> exchange(net::BufferedConnPtr conn, net::BufferedConnPtr near, std::shared_ptr<Request> reqPtr,
                            BodyFraming reqFraming, bool keepAlive, net::RelayLimits limits) {
  Request& req = *reqPtr;
  const unsigned version = req.version();
  bodySendPtr body;
  if (reqFraming.kind != BodyFraming::None) {
    body = std::make_shared<bodySend>();
    auto ex = co_await boost::asio::this_coro::executor;
    common::task::Spawn(ex, sendBody(conn, near, reqFraming, body), "http request body");
  }
  auto resp = co_await finalResponse(*conn, *near, version);
  std::optional<BodyFraming> respFraming;
  if (resp) {
    if (auto f = framingOf(*resp, req.method())) respFraming = *f;
  }
  if (!respFraming) {
    auto sentBody = co_await endBody(body, *conn, *near, true);
    if (!sentBody && sentBody.error() == ErrBadFraming) co_return co_await generated(conn, version, 400, false);
    // The upstream went away before it took the whole body: the client still hears why.
    if (!sentBody && sentBody.error() == errBodyAbandoned) co_return co_await generated(conn, version, 502, false);
    if (!sentBody) co_return Fail(sentBody.error());
    co_return co_await generated(conn, version, 502, keepAlive);
  }
  removeHopByHopHeaders(*resp);
  // A body that runs until the upstream closes can only end the client connection the same way.
  if (respFraming->kind == BodyFraming::UntilClose) keepAlive = false;
  setFraming(*resp, *respFraming);
  setKeepAlive(*resp, keepAlive);
  auto wrote = co_await writeText(*conn, serializeHead(*resp));
  Status copied = wrote ? co_await copyResponseBody(near, conn, *respFraming, limits) : Status(Fail(wrote.error()));
  // An upstream that answered before it took the whole body no longer wants the rest.
  auto sentBody = co_await endBody(body, *conn, *near, true);
  if (!copied) co_return Fail(copied.error());
  if (!sentBody) co_return Fail(sentBody.error());
  co_return keepAlive;
}

// Forwards one plain request; whether the client connection may stay.
Task<Result<bool>> forward(net::BufferedConnPtr conn, std::shared_ptr<Request> req, BodyFraming reqFraming,
                           bool keepAlive, constant::TCPQueue in, Additions additions) {
  const unsigned version = req->version();
  removeHopByHopHeaders(*req);
  // A body left unread would be taken for the next request.
  const bool mayStay = keepAlive && reqFraming.kind == BodyFraming::None;
  if (!isAbsolute(*req)) co_return co_await generated(conn, version, 400, mayStay);
  if (schemeOf(*req) != "http") co_return co_await generated(conn, version, 502, mayStay);
  setFraming(*req, reqFraming);
  req->set(bh::field::connection, "close");
  auto upstream =
      co_await dialThroughTunnel(upstreamAddress(*req), conn->RemoteAddr(), in, additions, originForm(*req));
  if (!upstream) co_return co_await generated(conn, version, 502, mayStay);
  auto near = (*upstream)->conn;
  auto r = co_await exchange(conn, near, req, reqFraming, keepAlive, (*upstream)->limits);
  (void)near->Close();
  co_return r;
}

}  // namespace

AuthCachePtr NewAuthCache() {
  auto c = std::make_shared<AuthCache>();
  c->verdicts =
      common::cache::New<std::string, bool>(common::cache::WithAge{30}, common::cache::WithSize{authCacheSize});
  return c;
}

Task<void> HandleConn(net::BufferedConnPtr conn, constant::TCPQueue in, AuthCachePtr cache, Additions additions) {
  bool trusted = cache == nullptr;
  const std::string remote = conn->RemoteAddr().String();
  for (bool first = true, keepAlive = true; keepAlive; first = false) {
    auto head = co_await readRequestHead(*conn, first);
    if (!head) {
      // A client that sent part of a head hears why it is let go; one that sent nothing does not.
      if (component::http::HeadStarted(head.error())) {
        co_await refuse(conn, 400);
        co_return;
      }
      break;
    }
    auto req = ParseRequest(*head);
    // The body's framing is read before the hop-by-hop headers (Transfer-Encoding among them) go.
    auto framing = req ? framingOf(*req) : Result<BodyFraming>(Fail(req.error()));
    if (!framing) {
      co_await refuse(conn, 400);
      co_return;
    }
    keepAlive = proxyKeepAlive(*req);
    if (!trusted) {
      if (auto status = authenticate(*req, cache, remote)) {
        std::vector<std::pair<std::string, std::string>> extra;
        if (*status == 407) extra.emplace_back("Proxy-Authenticate", "Basic");
        // An unread request body would be read as the next request: such a connection ends.
        if (framing->kind != BodyFraming::None) keepAlive = false;
        if (!co_await writeText(*conn, bareResponse(req->version(), *status, extra, keepAlive))) break;
        continue;
      }
      trusted = true;
    }
    if (req->method() == bh::verb::connect) {
      const std::string established = component::http::WriteHead(
          Sprintf("HTTP/%d.%d 200 Connection established", req->version() / 10, req->version() % 10), {});
      if (!co_await writeText(*conn, established)) {
        break;
      }
      // Bytes the client sent behind the head wait in conn's buffer and go first.
      auto cc = adapter::inbound::NewHTTPS(*req, conn, additions);
      if (!co_await in->Send(cc)) (void)conn->Close();
      co_return;
    }
    if (isUpgradeRequest(*req)) {
      // Bytes after the head would be the body to one side and the upgraded protocol to the other.
      if (framing->kind != BodyFraming::None) {
        co_await refuse(conn, 400);
        co_return;
      }
      auto shared = std::make_shared<Request>(std::move(*req));
      co_await handleUpgrade(conn, shared, in, additions);
      co_return;
    }
    auto shared = std::make_shared<Request>(std::move(*req));
    auto kept = co_await forward(conn, shared, *framing, keepAlive, in, additions);
    if (!kept) break;
    keepAlive = *kept;
  }
  (void)conn->Close();
}

Result<std::shared_ptr<Listener>> Listener::New(std::string addr, constant::TCPQueue in, Additions additions,
                                                bool authenticate) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-HTTP"), adapter::inbound::WithSpecialRules("")};
  }
  auto l = std::make_shared<Listener>();
  AuthCachePtr cache = authenticate ? NewAuthCache() : nullptr;
  auto handle = [in, cache, additions](net::ConnPtr c) -> Task<void> {
    adapter::outbound::tcpKeepAlive(c);
    return HandleConn(net::NewBufferedConn(std::move(c)), in, cache, additions);
  };
  if (auto st = l->serve(std::move(addr), InboundListenOptions(), handle, "http conn"); !st) return Fail(st.error());
  return l;
}

}  // namespace core::listener::http
