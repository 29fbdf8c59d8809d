/*
 * Runs client-side TLS over an existing connection, with OpenSSL driven through Asio's
 * ssl::stream. Client and UConn::make both use makeImpl, which checks the settings, obtains an
 * SSL_CTX (shared for standard clients, new for a hello profile) and configures the session. Read
 * and Write call Handshake first; one caller runs it and the others wait for its outcome.
 * Meanwhile OpenSSL calls verifyCertificate, which finds the session's VerifyState and leaves the
 * reason for a refusal there for runHandshake to return. Handshake, reads and writes run on one
 * strand, while mu guards phase and outcome.
 */
#include "core/component/tls/conn.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/common/format/format.hpp"
#include "core/common/net/addr.hpp"
#include "core/common/net/stream.hpp"
#include "core/common/task/event.hpp"
#include "core/component/tls/fingerprint.hpp"
#include "core/component/tls/hello.hpp"
#include "core/component/tls/session.hpp"

namespace core::component::tls {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace errors = common::errors;
using common::task::Event;

namespace {

// The slot under which a session keeps its VerifyState pointer. The static makes OpenSSL allocate
// it once per process, and configureClientSession and verifyCertificate must use the same one.
int verifyStateIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// The DER encodings of a chain, in order.
std::vector<std::vector<uint8_t>> derChain(STACK_OF(X509) * chain) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    // With a null pointer i2d_X509 allocates the buffer itself, so it is freed here after the
    // copy. A certificate that cannot be encoded is left out.
    unsigned char* der = nullptr;
    int n = i2d_X509(sk_X509_value(chain, i), &der);
    if (n <= 0) continue;
    out.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  return out;
}

// Replaces OpenSSL's chain check: the standard check unless skipped, then the verifier.
int verifyCertificate(X509_STORE_CTX* xctx, void*) {
  // The context may be shared by many connections, so the callback gets no argument of its own and
  // finds the settings of this session through its SSL. Without them it refuses.
  auto* s = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = s ? static_cast<VerifyState*>(SSL_get_ex_data(s, verifyStateIndex())) : nullptr;
  if (!st) return 0;
  if (!st->skip && X509_verify_cert(xctx) != 1) {
    // OpenSSL would report only a general verification failure; the text kept here is what the
    // caller of Handshake sees.
    st->failure = Error(Sprintf("tls: failed to verify certificate: %s",
                                X509_verify_cert_error_string(X509_STORE_CTX_get_error(xctx))));
    return 0;
  }
  if (st->verifier) {
    // The certificates as the server sent them, leaf first.
    auto raw = derChain(X509_STORE_CTX_get0_untrusted(xctx));
    if (auto ok = st->verifier(raw); !ok) {
      st->failure = ok.error();
      X509_STORE_CTX_set_error(xctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  // Clears any error still recorded in the store context, so the session's verify result agrees
  // with the acceptance.
  X509_STORE_CTX_set_error(xctx, X509_V_OK);
  return 1;
}

bool isIPLiteral(const std::string& host) { return common::net::ParseIP(host).has_value(); }

}  // namespace

// Takes the newest entry of this thread's OpenSSL error queue, then empties the queue so that a
// later failure is not blamed on this one. Call it right after the failing call.
Error sslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return Error(Sprintf("tls: %s: %s", what, reason ? reason : "unknown error"));
}

// The session and its shared state. OpenSSL holds a plain pointer to verify, so an Impl must stay
// at one address; it lives behind a unique_ptr and is not moved itself.
struct TlsConn::Impl {
  // TLS runs on the connection's own strand, so that a record read or written costs no hop.
  Impl(net::ConnPtr c, ssl::context& ctx)
      : inner(c),
        strand(common::task::StrandFor(c->GetExecutor())),
        stream(std::make_unique<ssl::stream<net::AsyncStream>>(net::AsyncStream(std::move(c)), ctx)) {}

  // Members are initialized in this order, and it matters: inner copies the pointer and strand
  // asks it for its executor before stream moves it away.
  net::ConnPtr inner;
  common::task::Strand strand;
  std::unique_ptr<ssl::stream<net::AsyncStream>> stream;
  VerifyState verify;
  std::atomic<bool> closed{false};

  std::mutex mu;
  enum class Phase { None, Running, Done } phase = Phase::None;
  Status outcome;
  Event finished;
  ConnectionState state;

  // The closed flag is tested first, because closing the inner connection makes pending operations
  // fail with whatever code it produces, and the caller should see ErrClosed instead.
  Error mapError(const boost::system::error_code& ec) const {
    if (closed.load(std::memory_order_acquire)) return errors::ErrClosed;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return errors::ErrEOF;
    // A failure of the connection below that Asio could only carry as a bare code.
    if (ec == boost::system::errc::io_error) {
      if (auto e = stream->next_layer().LastError()) return *e;
    }
    if (ec.category() == asio::error::get_ssl_category()) {
      // Asio carries OpenSSL's packed error number as the code's value, so it can be handed back
      // for its text. Numbers without a reason string fall back to Asio's message.
      const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
      return Error(Sprintf("tls: %s", reason ? reason : ec.message()));
    }
    return errors::FromErrorCode(ec);
  }

  // Writes state without taking mu. Handshake sets phase to Done under the lock afterwards, and
  // State reads the field only once it sees Done.
  void fillState() { state = sessionState(stream->native_handle()); }
};

// Call it only after a successful handshake: HandshakeComplete is set without asking OpenSSL.
ConnectionState sessionState(SSL* s) {
  ConnectionState state;
  state.HandshakeComplete = true;
  state.Version = static_cast<uint16_t>(SSL_version(s));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(s)) state.CipherSuite = SSL_CIPHER_get_name(c);
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(s, &proto, &len);
  // The protocol name is not null-terminated, so its length has to be passed along.
  if (proto) state.NegotiatedProtocol.assign(reinterpret_cast<const char*>(proto), len);
  if (const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) state.ServerName = sni;
  state.PeerCertificates = derChain(SSL_get_peer_cert_chain(s));
  return state;
}

namespace {

Status checkClientConfig(const Config& cfg) {
  if (cfg.ServerName.empty() && !cfg.InsecureSkipVerify) {
    return Fail("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  if (cfg.MaxVersion != 0 && cfg.MaxVersion != TLS1_2_VERSION && cfg.MaxVersion != TLS1_3_VERSION) {
    return Fail(Sprintf("tls: unsupported maximum version %#04x", cfg.MaxVersion));
  }
  return {};
}

// The shared context of standard clients over one set of roots and one version ceiling: made
// once, never changed after, so connections skip setting up the certificate store again. Hello
// profiles get a context per connection, since some of their extensions are drawn anew for each.
Result<std::shared_ptr<ssl::context>> standardContext(const Config& cfg) {
  struct Entry {
    std::weak_ptr<const CertPool> roots;  // a pool that died leaves its entry stale
    uint16_t maxVersion;
    std::shared_ptr<ssl::context> ctx;
  };
  static std::mutex mu;
  static std::vector<Entry> cache;
  const CertPoolPtr roots = cfg.RootCAs ? cfg.RootCAs : trustCertPool();
  {
    std::lock_guard l(mu);
    for (const auto& e : cache) {
      // The expired test also keeps a null roots from matching a dead entry, whose lock() would be
      // null as well.
      if (e.maxVersion == cfg.MaxVersion && !e.roots.expired() && e.roots.lock() == roots) return e.ctx;
    }
  }
  // The pool is resolved once and put into the copy. Otherwise newClientContext would call
  // trustCertPool() again and might build from a different pool than the one the entry is filed
  // under.
  Config forRoots = cfg;
  forRoots.RootCAs = roots;
  auto made = newClientContext(forRoots, nullptr);
  if (!made) return Fail(made.error());
  auto shared = std::make_shared<ssl::context>(made->release());
  // The lock is not held while the context is built, so two threads may each build one for the
  // same key. Both work, and later lookups take whichever was stored first.
  std::lock_guard l(mu);
  std::erase_if(cache, [](const Entry& e) { return e.roots.expired(); });
  cache.push_back(Entry{roots, cfg.MaxVersion, shared});
  return shared;
}

}  // namespace

Result<ContextHandle> newClientContext(const Config& cfg, const HelloSpec* spec, OSSL_LIB_CTX* library) {
  if (auto st = checkClientConfig(cfg); !st) return Fail(st.error());
  // Drops errors left on this thread by earlier calls, so that sslError reports one from here.
  ERR_clear_error();
  ContextHandle ctx(SSL_CTX_new_ex(library, nullptr, TLS_client_method()));
  if (!ctx) return Fail(sslError("new context"));
  SSL_CTX* raw = ctx.get();
  if (spec) {
    if (auto st = applyHelloSpec(raw, *spec); !st) return Fail(st.error());
  } else {
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  }
  // Comes after the profile and the defaults so that the configured cap has the last word: with
  // 0x0303 a standard client offers TLS 1.2 only.
  if (cfg.MaxVersion != 0) SSL_CTX_set_max_proto_version(raw, cfg.MaxVersion);
  CertPoolPtr roots = cfg.RootCAs ? cfg.RootCAs : trustCertPool();
  // The set1 call takes its own reference to the store, so the context does not rely on roots
  // staying alive.
  if (roots && SSL_CTX_set1_verify_cert_store(raw, roots->Store()) != 1) return Fail(sslError("root certificates"));
  // A client given SSL_VERIFY_PEER ends the handshake when the callback returns 0. This stays on
  // even with InsecureSkipVerify, since a pin verifier has to be able to refuse.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(raw, &verifyCertificate, nullptr);
  return ctx;
}

// Fills the settings that differ between connections sharing one context. The session stores the
// verify pointer as it is, so the VerifyState must outlive the session's handshake.
Status configureClientSession(SSL* s, const Config& cfg, const HelloSpec* spec, VerifyState* verify) {
  verify->skip = cfg.InsecureSkipVerify;
  verify->verifier = cfg.VerifyPeerCertificate;
  SSL_set_ex_data(s, verifyStateIndex(), verify);
  if (!cfg.ServerName.empty() && !isIPLiteral(cfg.ServerName) &&
      SSL_set_tlsext_host_name(s, cfg.ServerName.c_str()) != 1) {
    return Fail(sslError("server name"));
  }
  if (!cfg.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    // Accepts a wildcard only as a whole label: "*.example.org" can match, "w*.example.org"
    // cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = isIPLiteral(cfg.ServerName) ? X509_VERIFY_PARAM_set1_ip_asc(param, cfg.ServerName.c_str())
                                         : X509_VERIFY_PARAM_set1_host(param, cfg.ServerName.c_str(), 0);
    if (ok != 1) return Fail(sslError("server name"));
  }
  if (spec) {
    if (auto st = applyHelloSpec(s, *spec); !st) return Fail(st.error());
  }
  // With a profile its own list counts and NextProtos is ignored, even when the profile's list is
  // empty.
  const std::vector<std::string>& alpn = spec ? spec->Alpn : cfg.NextProtos;
  if (!alpn.empty()) {
    auto wire = alpnWire(alpn);
    if (!wire) return Fail(wire.error());
    // Unlike most OpenSSL setters, this one returns 0 on success.
    if (SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size())) != 0) {
      return Fail(sslError("alpn"));
    }
  }
  return {};
}

Result<std::unique_ptr<TlsConn::Impl>> TlsConn::makeImpl(net::ConnPtr inner, const Config& cfg, const HelloSpec* spec) {
  if (!inner) return Fail("tls: no connection");
  std::shared_ptr<ssl::context> ctx;
  if (spec) {
    auto raw = newClientContext(cfg, spec);
    if (!raw) return Fail(raw.error());
    ctx = std::make_shared<ssl::context>(raw->release());  // owns the context from here on
  } else {
    // Checked here as well because a context found in the cache is returned without the check in
    // newClientContext.
    if (auto st = checkClientConfig(cfg); !st) return Fail(st.error());
    auto standard = standardContext(cfg);
    if (!standard) return Fail(standard.error());
    ctx = std::move(*standard);
  }
  // The session takes its own reference to the SSL_CTX.
  auto impl = std::make_unique<TlsConn::Impl>(std::move(inner), *ctx);
  if (auto st = configureClientSession(impl->stream->native_handle(), cfg, spec, &impl->verify); !st) {
    return Fail(st.error());
  }
  return impl;
}

namespace {

// The unnamed shared_ptr lives in the coroutine's frame and keeps the connection, and with it the
// raw impl pointer, alive until the coroutine ends, even if the caller has gone. readSome and
// writeAll do the same.
Task<Status> runHandshake(std::shared_ptr<TlsConn> /*keepAlive*/, TlsConn::Impl* impl) {
  auto [ec] = co_await impl->stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // A reason left by verifyCertificate goes first, as ec would only say that verification
    // failed.
    if (impl->verify.failure) co_return Fail(*impl->verify.failure);
    co_return Fail(impl->mapError(ec));
  }
  impl->fillState();
  co_return Status{};
}

Task<Result<size_t>> readSome(std::shared_ptr<TlsConn> /*keepAlive*/, TlsConn::Impl* impl, std::span<uint8_t> buf) {
  auto [ec, n] =
      co_await impl->stream->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  // Bytes that were already decrypted are handed over even when an error came with them; returning
  // the error would lose them.
  if (n > 0) co_return n;
  if (ec) co_return Fail(impl->mapError(ec));
  co_return n;
}

Task<Result<size_t>> writeAll(std::shared_ptr<TlsConn> /*keepAlive*/, TlsConn::Impl* impl,
                              std::span<const uint8_t> buf) {
  // async_write repeats until the whole buffer is sent or an error occurs, so success means n
  // equals buf.size(). On failure the count of bytes already written is not reported.
  auto [ec, n] = co_await asio::async_write(*impl->stream, asio::buffer(buf.data(), buf.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(impl->mapError(ec));
  co_return n;
}

}  // namespace

TlsConn::TlsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Running operations hold a shared_ptr to the connection, so none is left by the time this closes
// the inner one.
TlsConn::~TlsConn() { (void)impl_->inner->Close(); }

Status TlsConn::setAlpn(const std::vector<std::string>& protos) {
  std::lock_guard l(impl_->mu);
  if (impl_->phase != Impl::Phase::None) {
    // While the handshake runs, and after it succeeded, the answer is "already started"; after a
    // failure it is the handshake's own error.
    return impl_->outcome ? Fail("tls: handshake already started") : impl_->outcome;
  }
  auto wire = alpnWire(protos);
  if (!wire) return Fail(wire.error());
  if (SSL_set_alpn_protos(impl_->stream->native_handle(), reinterpret_cast<const unsigned char*>(wire->data()),
                          static_cast<unsigned int>(wire->size())) != 0) {
    return Fail(sslError("alpn"));
  }
  return {};
}

// Safe to call repeatedly and from several coroutines: the first call moves phase from None to
// Running and does the work under its ctx, the others get the stored outcome. A failed handshake
// is not tried again.
Task<Status> TlsConn::Handshake(Context ctx) {
  auto self = shared_from_this();
  {
    std::unique_lock l(impl_->mu);
    if (impl_->phase == Impl::Phase::None) {
      impl_->phase = Impl::Phase::Running;
    } else {
      // The lock must be released before the wait, since a coroutine may resume on another thread
      // and a mutex has to be unlocked by the thread that locked it.
      l.unlock();
      // A cancelled wait ends this caller only; the first caller's handshake goes on.
      if (auto w = co_await impl_->finished.Wait(); !w) co_return Fail(w.error());
      std::lock_guard again(impl_->mu);
      co_return impl_->outcome;
    }
  }
  // Run on the strand because an SSL object must not be used by two threads at once.
  Status st = co_await common::task::WithContext(
      ctx, asio::co_spawn(impl_->strand, runHandshake(self, impl_.get()), asio::use_awaitable));
  {
    std::lock_guard l(impl_->mu);
    impl_->outcome = st;
    impl_->phase = Impl::Phase::Done;
  }
  // Set only after outcome is stored, so that a waiter woken here reads the final result.
  impl_->finished.Set();
  co_return st;
}

ConnectionState TlsConn::State() const {
  std::lock_guard l(impl_->mu);
  if (impl_->phase != Impl::Phase::Done || !impl_->outcome) return {};
  return impl_->state;
}

const net::ConnPtr& TlsConn::Underlying() const { return impl_->inner; }

// The first read drives the handshake, with a background context and so no cancellation from
// there. An empty buffer still waits for it and reports its failure. The memory behind buf is not
// copied and must stay valid until the read completes.
Task<Result<size_t>> TlsConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  if (auto st = co_await Handshake(Context::Background()); !st) co_return Fail(st.error());
  if (buf.empty()) co_return size_t{0};
  co_return co_await asio::co_spawn(impl_->strand, readSome(self, impl_.get(), buf), asio::use_awaitable);
}

Task<Result<size_t>> TlsConn::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  if (auto st = co_await Handshake(Context::Background()); !st) co_return Fail(st.error());
  if (buf.empty()) co_return size_t{0};
  co_return co_await asio::co_spawn(impl_->strand, writeAll(self, impl_.get(), buf), asio::use_awaitable);
}

Status TlsConn::Close() {
  // Set before the inner close, so that an operation failing because of that close already finds
  // the flag in mapError.
  impl_->closed.store(true, std::memory_order_release);
  return impl_->inner->Close();
}

Status TlsConn::CloseWrite() { return impl_->inner->CloseWrite(); }
net::Addr TlsConn::LocalAddr() const { return impl_->inner->LocalAddr(); }
net::Addr TlsConn::RemoteAddr() const { return impl_->inner->RemoteAddr(); }
Status TlsConn::SetDeadline(net::Deadline t) { return impl_->inner->SetDeadline(t); }
Status TlsConn::SetReadDeadline(net::Deadline t) { return impl_->inner->SetReadDeadline(t); }
Status TlsConn::SetWriteDeadline(net::Deadline t) { return impl_->inner->SetWriteDeadline(t); }
// Hands out the strand rather than the inner connection's executor, so work started on it is
// serialized with the TLS operations.
common::task::Executor TlsConn::GetExecutor() const { return impl_->strand; }

Result<TlsConnPtr> Client(net::ConnPtr inner, const Config& cfg) {
  // Adds only a public constructor that make_shared can call.
  struct Standard : TlsConn {
    explicit Standard(std::unique_ptr<Impl> i) : TlsConn(std::move(i)) {}
  };
  auto impl = TlsConn::makeImpl(std::move(inner), cfg, nullptr);
  if (!impl) return Fail(impl.error());
  return TlsConnPtr(std::make_shared<Standard>(std::move(*impl)));
}

// Here rather than beside UClient: both need the session's insides.
UConn::UConn(std::unique_ptr<Impl> impl, UClientHelloID id) : TlsConn(std::move(impl)), id_(std::move(id)) {}

Result<std::shared_ptr<UConn>> UConn::make(net::ConnPtr conn, const Config& cfg, const HelloSpec& spec,
                                           UClientHelloID id) {
  auto impl = makeImpl(std::move(conn), cfg, &spec);
  if (!impl) return Fail(impl.error());
  return std::make_shared<UConn>(std::move(*impl), std::move(id));
}

}  // namespace core::component::tls
