/*
 * Sends DNS queries as HTTPS GET requests over a transport that is built on the first query and
 * then reused. Building it may race a QUIC handshake against a TLS one: a QUIC win gives HTTP/3, a
 * TLS win the TCP transport. A query takes the cached transport, packs the message into the URL,
 * and checks status, format and id of the reply. Failures lead to a rebuilt transport, with the
 * query repeated only in some cases. An async mutex serializes building and replacing the
 * transport, while the requests themselves run outside it.
 */
#include "core/dns/doh.hpp"

#include <algorithm>
#include <cstdio>

#include "core/common/base64/base64.hpp"
#include "core/common/format/format.hpp"
#include "core/common/task/event.hpp"
#include "core/common/task/mutex.hpp"
#include "core/component/http/url.hpp"
#include "core/component/tls/handshake.hpp"
#include "core/dns/doh_h3.hpp"
#include "core/dns/doh_transport.hpp"
#include "core/log/log.hpp"

namespace core::dns {

namespace errors = common::errors;
namespace http = component::http;
namespace net = common::net;
namespace tls = component::tls;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> defaultHTTPVersions{"http/1.1", "h2"};

// The "h3" parameter wins over preferH3 and leaves no TCP fallback: "true" gives {"h3"} alone. Any
// other value is ignored, so preferH3 then gives {"http/1.1", "h2", "h3"} and its absence just the
// two defaults.
std::vector<std::string> DoHVersions(bool preferH3, const std::map<std::string, std::string>& params) {
  if (auto it = params.find("h3"); it != params.end() && it->second == "true") return {"h3"};
  auto v = defaultHTTPVersions;
  if (preferH3) v.push_back("h3");
  return v;
}

namespace {

constexpr auto kTLSHandshakeLimit = std::chrono::seconds(10);
// Compared with the time spent waiting for clientMu_, and only by a query that would have to build
// the transport itself.
constexpr auto kClientLockLimit = std::chrono::seconds(30);
constexpr size_t kShownBodyBytes = 64;  // of a reply that is no DNS message, in error texts
// Counts repeats, not attempts: a query on a cached transport is sent at most three times.
constexpr int kMaxRetries = 2;

const Error errIdMismatch("dns: id mismatch");

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// "30.5s", as durations read in messages.
std::string durationText(Clock::duration d) {
  char buf[32];
  // Fractions stay in seconds, so 1.5 ms prints as "0.0015s".
  std::snprintf(buf, sizeof buf, "%.9g", std::chrono::duration<double>(d).count());
  return std::string(buf) + "s";
}

// The start of a body that did not parse, escaped: enough to tell an error page from a
// truncated message, never the whole reply.
std::string bodyPrefix(const std::string& body) {
  // A 200-byte error page shows its first 64 bytes and then " (200 bytes)"; a body of 64 bytes or
  // fewer is shown whole, without a count.
  std::string shown = Sprintf("%q", body.substr(0, kShownBodyBytes));
  if (body.size() > kShownBodyBytes) shown += Sprintf(" (%d bytes)", body.size());
  return shown;
}

bool isContextEnd(const Error& e) { return e == errors::ErrCanceled || e == errors::ErrDeadlineExceeded; }

// Whether a fresh transport may do better than the one that gave e.
bool shouldRetry(const Error& e) { return errors::IsTimeout(e) || IsQUICRetryError(e); }

// A TCP connection to address through dial, then a TLS handshake on it, bounded by its own
// ten seconds rather than by ctx.
Task<Result<tls::TlsConnPtr>> tlsDial(Context ctx, DialHandler dial, std::string network, std::string address,
                                      tls::Config cfg) {
  auto conn = co_await dial(ctx, network, address);
  if (!conn) co_return Fail(conn.error());
  // The deadline is meant for the handshake alone and is cleared before the session is returned.
  // Left in place, it would break a connection kept open for later requests.
  if (auto st = (*conn)->SetDeadline(Clock::now() + kTLSHandshakeLimit); !st) {
    (void)(*conn)->Close();
    co_return Fail(Errorf("cannot set deadline: %w", st.error()));
  }
  // With a background context, cancelling the query stops the dial above but not a handshake
  // already under way.
  const Context background = Context::Background();
  auto session = co_await tls::HandshakeClient(background, *conn, cfg, "", kTLSHandshakeLimit);
  if (!session) {
    (void)(*conn)->Close();
    co_return Fail(session.error());
  }
  (void)(*conn)->SetDeadline({});
  co_return *session;
}

// The first report of the probe race.
struct raceResult {
  // Guards the three fields below, since the slower probe may still call report while the result
  // is being read.
  std::mutex mu;
  bool decided = false;
  bool quic = false;  // which probe reported
  Status status;
  common::task::Event done;

  // The first call decides, success or failure; the later one is dropped.
  void report(bool fromQuic, Status st) {
    {
      std::lock_guard l(mu);
      if (decided) return;
      decided = true;
      quic = fromQuic;
      status = std::move(st);
    }
    // Set after mu is released, because the waiter may resume at once and takes mu itself.
    done.Set();
  }
};

class dohClient final : public Client, public std::enable_shared_from_this<dohClient> {
 public:
  dohClient(std::string url, ResolverPtr r, std::vector<std::string> versions, std::string proxyAdapter,
            Duration timeout)
      : r_(std::move(r)),
        httpVersions_(std::move(versions)),
        proxyAdapter_(std::move(proxyAdapter)),
        addr_(http::RedactURL(url)),
        timeout_(timeout),
        quicConfig_(NewDoHQUICConfig()) {
    auto u = http::ParseRequestURL(url);
    if (!u) {
      // A constructor cannot return the failure, so it is kept and createClient hands it to each
      // query that needs a transport.
      urlErr_ = u.error();
    } else if (!u->TLS()) {
      urlErr_ = Error(Sprintf("DNS over HTTPS needs an https URL, not %s", addr_));
    } else {
      url_ = std::move(*u);
      // The query part is cut off because requests append their own "?dns=": "/dns-query?x=1"
      // becomes "/dns-query". Without a "?", find gives npos and the whole target stays.
      path_ = url_.Target.substr(0, url_.Target.find('?'));
    }
  }

  ~dohClient() override {
    if (client_) (void)client_->Close();
  }

  std::string Address() override { return addr_; }

  Task<Result<Msg>> ExchangeContext(Context ctx, Msg q) override {
    // Keeps the client alive across the suspensions below, even if the caller drops its last
    // pointer meanwhile.
    auto self = shared_from_this();
    // The wire carries id 0 (cache friendly); the caller's own id goes back on the answer.
    const uint16_t id = q.Id();
    q.SetId(0);
    auto got = co_await getClient(ctx);
    if (!got) co_return Fail(Errorf("failed to init http client: %w", got.error()));
    auto [transport, existed] = *got;
    auto reply = co_await exchangeHTTPSClient(ctx, transport, q);
    // Only a transport taken from the cache earns a repeat, as it may have gone stale since its
    // last use. One built for this query has just failed while new, so its error stands.
    for (int retries = 0; existed && !reply && shouldRetry(reply.error()) && retries < kMaxRetries; ++retries) {
      auto fresh = co_await resetClient(ctx, reply.error());
      if (!fresh) co_return Fail(Errorf("failed to reset http client: %w", fresh.error()));
      transport = *fresh;
      reply = co_await exchangeHTTPSClient(ctx, transport, q);
    }
    // The query has failed for good, but the transport is still replaced so that the next query
    // starts on a new one. The end of the caller's context says nothing about the transport, so it
    // is kept then. The outcome of the reset is only appended to the error text, "<nil>" meaning
    // it worked.
    if (!reply && !isContextEnd(reply.error())) {
      auto reset = co_await resetClient(ctx, reply.error());
      const std::string resErr = reset ? std::string("<nil>") : reset.error().Message();
      co_return Fail(Errorf("%w (resErr:%v)", reply.error(), resErr));
    }
    if (reply) reply->SetId(id);
    co_return reply;
  }

 private:
  struct gotClient {
    DoHTransportPtr transport;
    // True when an earlier query left the transport behind; ExchangeContext repeats a query only
    // then.
    bool existed = false;
  };

  DialHandler dialHandler() const { return GetDialHandler(r_, proxyAdapter_, {}); }

  tls::Config tlsConfig() const {
    tls::Config cfg;  // RootCAs left empty: the trusted pool at handshake time
    cfg.ServerName = url_.Host;
    cfg.NextProtos = httpVersions_;
    return cfg;
  }

  QUICConfigPtr quicConfig() {
    std::lock_guard l(quicConfigGuard_);
    return quicConfig_;
  }

  // Affects targets built afterwards, since h3Target reads the current pointer each time.
  void resetQUICConfig() {
    std::lock_guard l(quicConfigGuard_);
    quicConfig_ = WithNewTokenStore(quicConfig_);
  }

  // Returns the cached transport or builds one. The lock is held until the coroutine ends, so
  // queries arriving together build a single transport and the others find it when their turn
  // comes.
  Task<Result<gotClient>> getClient(Context ctx) {
    const auto start = Clock::now();
    auto held = co_await clientMu_.Lock(ctx.Deadline());
    if (!held) co_return Fail(held.error());
    // Checked before the waiting time: a query that waited 35 s still uses a transport finished by
    // another, and fails only if it would have to start building now.
    if (client_) co_return gotClient{client_, true};
    if (const auto waited = Clock::now() - start; waited > kClientLockLimit) {
      co_return Fail(Sprintf("timeout exceeded: %s", durationText(waited)));
    }
    log::Debugln("creating a new http client");
    auto made = co_await createClient(ctx);
    // A failed build leaves client_ empty, so the next query tries again.
    client_ = made ? *made : nullptr;
    if (!made) co_return Fail(made.error());
    co_return gotClient{client_, false};
  }

  Task<Result<DoHTransportPtr>> resetClient(Context ctx, Error cause) {
    auto held = co_await clientMu_.Lock(ctx.Deadline());
    if (!held) co_return Fail(held.error());
    // Must come before createClient, which copies the QUIC configuration into the new target.
    if (IsZeroRTTRejected(cause)) resetQUICConfig();
    if (client_) {
      // A failed close is only logged; the old transport is dropped either way. If the rebuild
      // then fails, client_ stays empty and the next getClient builds.
      if (auto st = client_->Close(); !st) log::Warnln("warning: failed to close the old http client: %v", st.error());
      client_.reset();
    }
    log::Debugln("re-creating the http client due to %v", cause);
    auto made = co_await createClient(ctx);
    if (made) client_ = *made;
    co_return made;
  }

  Task<Result<DoHTransportPtr>> createClient(Context ctx) {
    if (urlErr_) co_return Fail(*urlErr_);
    auto t = co_await createTransport(ctx);
    if (!t) co_return Fail(Errorf("[%s] initializing http transport: %w", addr_, t.error()));
    co_return t;
  }

  // Tries HTTP/3 first and treats its failure, a lost race included, as a reason to move on to
  // TCP. With versions {"h3"} there is nothing to move on to, and the query fails.
  Task<Result<DoHTransportPtr>> createTransport(Context ctx) {
    auto h3 = co_await createTransportH3(ctx);
    if (h3) {
      log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", addr_);
      co_return h3;
    }
    log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, h3.error());
    if (!has(httpVersions_, "http/1.1") && !has(httpVersions_, "h2")) {
      co_return Fail("HTTP1/1 and HTTP2 are not supported by this upstream");
    }
    // Captures copies rather than this: client_ owns the transport, so a transport owning the
    // client would keep both alive forever. Nothing is dialled here.
    TLSDialFunc dialTLS = [dial = dialHandler(), address = url_.DialAddress(), cfg = tlsConfig()](Context c) {
      return tlsDial(std::move(c), dial, "tcp", address, cfg);
    };
    co_return NewHTTPTransport(std::move(dialTLS), timeout_);
  }

  // Serves both the probe and the real transport. The packet listener captures its own copies, as
  // the probe can outlive the client.
  H3Target h3Target(std::string address) {
    H3Target t;
    t.ServerName = url_.Host;
    t.Authority = url_.HostHeader;
    t.Address = std::move(address);
    t.ALPN = httpVersions_;
    t.ListenPacket = [proxy = proxyAdapter_, r = r_](Context c, std::string to) {
      return ListenPacket(std::move(c), proxy, "udp", std::move(to), r, {});
    };
    t.QUIC = quicConfig();
    t.Timeout = timeout_;
    return t;
  }

  Task<Result<DoHTransportPtr>> createTransportH3(Context ctx) {
    if (!has(httpVersions_, "h3")) co_return Fail("HTTP3 support is not enabled");
    auto address = co_await probeH3(ctx);
    if (!address) co_return Fail(address.error());
    co_return NewHTTP3Transport(h3Target(*address));
  }

  // Which of a QUIC and a TLS handshake completes first decides whether HTTP/3 is worth it.
  Task<Result<std::string>> probeH3(Context ctx) {
    DialHandler dial = dialHandler();
    // Opened just to learn the remote address that the dialer settled on, then closed; QUIC opens
    // its own packet socket through ListenPacket.
    auto udp = co_await dial(ctx, "udp", url_.DialAddress());
    if (!udp) co_return Fail(Errorf("failed to dial: %w", udp.error()));
    const std::string address = (*udp)->RemoteAddr().String();
    (void)(*udp)->Close();
    // Without a TCP version there is no rival, so the race is skipped and an unreachable server
    // shows up at the first request instead.
    if (!has(httpVersions_, "http/1.1") && !has(httpVersions_, "h2")) co_return address;

    // Shared because the slower probe goes on after this coroutine has returned and still reports
    // into it.
    auto race = std::make_shared<raceResult>();
    H3Target target = h3Target(address);
    // Changes the probe's copy only; createTransportH3 builds a new target for the transport.
    target.SessionCache = false;
    common::task::Spawn(probeQUIC(ctx, target, race, addr_), "doh quic probe");
    tls::Config cfg = tlsConfig();
    common::task::Spawn(probeTLS(ctx, dial, url_.DialAddress(), cfg, race), "doh tls probe");
    // This wait does not watch ctx, so both probes must report on every path, failures included,
    // or the query could hang.
    auto waited = co_await race->done.Wait();
    if (!waited) co_return Fail(waited.error());
    std::lock_guard l(race->mu);
    // The first report decides alone. QUIC done at 40 ms against TLS at 60 ms picks HTTP/3, and
    // the reverse picks TCP. If QUIC fails first TCP is used, and if TLS fails first HTTP/3 is
    // chosen although QUIC has not finished yet.
    if (race->quic) {
      if (!race->status) co_return Fail(race->status.error());
      co_return address;
    }
    if (!race->status) {
      log::Debugln("probing TLS: %v", race->status.error());
      co_return address;
    }
    // A TLS win is returned as an error, which createTransport takes as its cue for the TCP
    // transport.
    co_return Fail("TLS was faster than QUIC, prefer it");
  }

  static Task<void> probeQUIC(Context ctx, H3Target target, std::shared_ptr<raceResult> race, std::string shown) {
    const auto start = Clock::now();
    auto st = co_await ProbeQUIC(ctx, std::move(target));
    if (!st) {
      race->report(true, Fail(Errorf("opening QUIC connection to %s: %w", shown, st.error())));
      co_return;
    }
    race->report(true, {});
    log::Debugln("elapsed on establishing a QUIC connection: %s", durationText(Clock::now() - start));
  }

  static Task<void> probeTLS(Context ctx, DialHandler dial, std::string address, tls::Config cfg,
                             std::shared_ptr<raceResult> race) {
    const auto start = Clock::now();
    // The connection is closed after timing; the TCP transport dials its own later.
    auto conn = co_await tlsDial(ctx, dial, "tcp", address, cfg);
    if (!conn) {
      race->report(false, Fail(Errorf("opening TLS connection: %w", conn.error())));
      co_return;
    }
    (void)(*conn)->Close();
    race->report(false, {});
    log::Debugln("elapsed on establishing a TLS connection: %s", durationText(Clock::now() - start));
  }

  Task<Result<Msg>> exchangeHTTPSClient(Context ctx, DoHTransportPtr transport, const Msg& q) {
    auto wire = q.Pack();
    if (!wire) co_return Fail(Errorf("packing message: %w", wire.error()));
    DoHRequest req;
    req.Method = transport->IsHTTP3() ? "GET_0RTT" : "GET";
    req.Authority = url_.HostHeader;
    // The unpadded URL alphabet keeps "+", "/" and "=" out of the query string. A plain A query
    // for a.test is 24 bytes (12 header, 8 name, 4 type and class) and becomes 32 characters. With
    // id 0, equal questions give equal URLs.
    req.Path = path_ + "?dns=" +
               common::base64::Encode(std::string_view(reinterpret_cast<const char*>(wire->data()), wire->size()),
                                      common::base64::RawURLEncoding);
    req.URL = url_.Scheme + "://" + url_.HostHeader + req.Path;
    req.Header = {{"accept", "application/dns-message"}};
    // Errors name the server, not the question asked of it.
    auto resp = co_await transport->RoundTrip(ctx, std::move(req));
    if (!resp) co_return Fail(Errorf("requesting %s: %w", addr_, resp.error()));
    if (!resp->Body) co_return Fail(Errorf("reading %s: %w", addr_, resp->Body.error()));
    // Anything but 200 fails here, redirects and other 2xx codes included, before the body is
    // parsed.
    if (resp->Status != 200) co_return Fail(Sprintf("expected status %d, got %d from %s", 200, resp->Status, addr_));
    const std::string& body = *resp->Body;
    auto answer = Msg::Unpack({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    if (!answer) {
      co_return Fail(Errorf("unpacking response from %s: body is %s: %w", addr_, bodyPrefix(body), answer.error()));
    }
    // ExchangeContext has set the query's id to 0, so the reply must carry 0 too; the caller's id
    // is restored afterwards.
    if (answer->Id() != q.Id()) co_return Fail(errIdMismatch);
    co_return answer;
  }

  ResolverPtr r_;
  std::vector<std::string> httpVersions_;
  std::string proxyAdapter_;
  std::string addr_;  // the URL without user information or query, for logs and errors
  // Handed to the transports; ExchangeContext itself sets no limit from it.
  Duration timeout_;
  http::RequestURL url_;
  std::string path_;
  // Set in the constructor only; when present, url_ and path_ are empty and must not be used.
  std::optional<Error> urlErr_;

  common::task::AsyncMutex clientMu_;  // held while a transport is built (the probe may take a while)
  // Read and replaced under clientMu_. Queries work on their own copy of the pointer, so a reset
  // does not free a transport still in use.
  DoHTransportPtr client_;

  std::mutex quicConfigGuard_;
  QUICConfigPtr quicConfig_;
};

}  // namespace

// Never fails and opens no connection: a bad URL shows up as an error of the first exchange.
ClientPtr NewDoHClient(std::string url, ResolverPtr r, std::vector<std::string> httpVersions, std::string proxyAdapter,
                       Duration timeout) {
  return std::make_shared<dohClient>(std::move(url), std::move(r), std::move(httpVersions), std::move(proxyAdapter),
                                     timeout);
}

ClientPtr NewDoHClient(std::string url, ResolverPtr r, bool preferH3, const std::map<std::string, std::string>& params,
                       std::string proxyAdapter, Duration timeout) {
  return NewDoHClient(std::move(url), std::move(r), DoHVersions(preferH3, params), std::move(proxyAdapter), timeout);
}

}  // namespace core::dns
