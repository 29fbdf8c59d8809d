#include "core/component/tls/memory.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/common/format/format.hpp"
#include "core/component/tls/rand_replay.hpp"
#include "core/component/tls/session.hpp"

namespace core::component::tls {

namespace {

// ClientHello record: header (5), handshake header (4), version (2), random (32), then the
// session-ID length and the ID.
constexpr size_t kSessionIDLenAt = 43;
constexpr size_t kSessionIDAt = 44;
constexpr size_t kSessionIDLen = 32;

struct SessionFreeOne {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

// A made-up TLS 1.2 session that carries id: a client offering it sends id as its legacy
// session ID, in TLS 1.3 hellos too, and falls back to a full handshake when the server does not
// know it (no server does: the master secret is random and never used).
Status offerSessionID(SSL* s, std::span<const uint8_t, kSessionIDLen> id) {
  std::unique_ptr<SSL_SESSION, SessionFreeOne> sess(SSL_SESSION_new());
  static constexpr unsigned char kSuite[2] = {0xc0, 0x2b};  // ECDHE-ECDSA-AES128-GCM-SHA256
  const SSL_CIPHER* cipher = SSL_CIPHER_find(s, kSuite);
  std::array<unsigned char, 48> master;
  if (!sess || !cipher || RAND_bytes(master.data(), master.size()) != 1 ||
      SSL_SESSION_set_protocol_version(sess.get(), TLS1_2_VERSION) != 1 ||
      SSL_SESSION_set_cipher(sess.get(), cipher) != 1 ||
      SSL_SESSION_set1_master_key(sess.get(), master.data(), master.size()) != 1 ||
      SSL_SESSION_set1_id(sess.get(), id.data(), id.size()) != 1 || SSL_set_session(s, sess.get()) != 1) {
    return Fail(sslError("session id"));
  }
  return {};
}

}  // namespace

struct MemoryClient::Impl {
  Config cfg;
  std::optional<HelloSpec> spec;
  ContextHandle ctx;
  SessionHandle ssl;
  VerifyState verify;
  BIO* in = nullptr;             // owned by ssl
  BIO* out = nullptr;            // owned by ssl
  std::vector<uint8_t> pending;  // a hello built ahead, sent before anything the session writes
  bool done = false;

  const HelloSpec* profile() const { return spec ? &*spec : nullptr; }

  // A session of ctx over a fresh pair of memory buffers.
  Result<SessionHandle> newSession(VerifyState* v, BIO** rbio, BIO** wbio) {
    SessionHandle s(SSL_new(ctx.get()));
    if (!s) return Fail(sslError("new session"));
    if (auto st = configureClientSession(s.get(), cfg, profile(), v); !st) return Fail(st.error());
    *rbio = BIO_new(BIO_s_mem());
    *wbio = BIO_new(BIO_s_mem());
    if (!*rbio || !*wbio) {
      BIO_free(*rbio);
      BIO_free(*wbio);
      return Fail("tls: out of memory");
    }
    BIO_set_mem_eof_return(*rbio, -1);  // an empty input means "wait", not the end
    SSL_set_bio(s.get(), *rbio, *wbio);
    SSL_set_connect_state(s.get());
    return s;
  }

  static std::vector<uint8_t> drain(BIO* b) {
    std::vector<uint8_t> v(static_cast<size_t>(BIO_ctrl_pending(b)));
    if (!v.empty() && BIO_read(b, v.data(), static_cast<int>(v.size())) != static_cast<int>(v.size())) v.clear();
    return v;
  }

  // The first flight of s: exactly one ClientHello record with a 32-byte session ID.
  static Result<std::vector<uint8_t>> firstFlight(SSL* s, BIO* wbio) {
    ERR_clear_error();
    const int r = SSL_do_handshake(s);
    if (r == 1 || SSL_get_error(s, r) != SSL_ERROR_WANT_READ) return Fail(sslError("client hello"));
    auto hello = drain(wbio);
    if (hello.size() < kSessionIDAt + kSessionIDLen || hello[0] != 0x16 || hello[5] != 0x01 ||
        (size_t{hello[3]} << 8 | hello[4]) != hello.size() - 5 || hello[kSessionIDLenAt] != kSessionIDLen) {
      return Fail("tls: the client hello has no room for a chosen session id");
    }
    return hello;
  }

  // Builds the hello twice on this thread with the same random draws of the context's library
  // (ReplayLibrary): once with a zero session ID, to show the generator the hello it chooses
  // for, then with its choice, for real. The two must differ in the session ID only; otherwise
  // nothing is sent.
  Status buildHello(const SessionIDGenerator& generate) {
    std::array<uint8_t, kSessionIDLen> id{};
    std::vector<uint8_t> draft, log;
    {
      VerifyState unused;
      BIO *rbio = nullptr, *wbio = nullptr;
      auto probe = newSession(&unused, &rbio, &wbio);
      if (!probe) return Fail(probe.error());
      if (auto st = offerSessionID(probe->get(), id); !st) return st;
      RandRecording rec;
      auto hello = firstFlight(probe->get(), wbio);
      auto drawn = rec.Finish();
      if (!hello) return Fail(hello.error());
      if (!drawn) return Fail(drawn.error());
      draft = std::move(*hello);
      log = std::move(*drawn);
    }
    if (auto st = generate(std::span<const uint8_t>(draft).subspan(5), id); !st) return st;
    if (auto st = offerSessionID(ssl.get(), id); !st) return st;
    RandReplay rep(std::move(log));
    auto hello = firstFlight(ssl.get(), out);
    const bool exact = rep.Finish();
    if (!hello) return Fail(hello.error());
    std::memcpy(draft.data() + kSessionIDAt, id.data(), id.size());
    if (!exact || *hello != draft) return Fail("tls: the client hello could not be rebuilt with its session id");
    pending = std::move(*hello);
    return {};
  }
};

MemoryClient::MemoryClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MemoryClient::~MemoryClient() = default;

Result<std::unique_ptr<MemoryClient>> MemoryClient::New(const Config& cfg, const UClientHelloID* profile,
                                                        SessionIDGenerator sessionIDs) {
  auto impl = std::make_unique<Impl>();
  if (profile) {
    impl->spec = helloSpecFor(*profile);
    if (!impl->spec) return Fail(Sprintf("tls: unknown client hello profile %s", profile->Str()));
    impl->cfg.RootCAs = cfg.RootCAs;
    impl->cfg.ServerName = cfg.ServerName;
    impl->cfg.InsecureSkipVerify = cfg.InsecureSkipVerify;
    impl->cfg.VerifyPeerCertificate = cfg.VerifyPeerCertificate;
    impl->cfg.MaxVersion = cfg.MaxVersion;
  } else {
    impl->cfg = cfg;
  }
  // A hello built twice draws its random bytes in a library of its own (see rand_replay.hpp).
  OSSL_LIB_CTX* library = nullptr;
  if (sessionIDs) {
    library = ReplayLibrary();
    if (!library) return Fail("tls: no library context for a hello with a chosen session id");
  }
  auto ctx = newClientContext(impl->cfg, impl->profile(), library);
  if (!ctx) return Fail(ctx.error());
  impl->ctx = std::move(*ctx);
  auto s = impl->newSession(&impl->verify, &impl->in, &impl->out);
  if (!s) return Fail(s.error());
  impl->ssl = std::move(*s);
  if (sessionIDs) {
    if (auto st = impl->buildHello(sessionIDs); !st) return Fail(st.error());
  }
  return std::unique_ptr<MemoryClient>(new MemoryClient(std::move(impl)));
}

Result<bool> MemoryClient::Step() {
  if (impl_->done) return true;
  ERR_clear_error();
  const int r = SSL_do_handshake(impl_->ssl.get());
  if (r == 1) {
    impl_->done = true;
    return true;
  }
  if (SSL_get_error(impl_->ssl.get(), r) == SSL_ERROR_WANT_READ) return false;
  if (impl_->verify.failure) return Fail(*impl_->verify.failure);
  return Fail(sslError("handshake"));
}

std::vector<uint8_t> MemoryClient::TakeOutput() {
  auto more = Impl::drain(impl_->out);
  if (impl_->pending.empty()) return more;
  auto first = std::move(impl_->pending);
  impl_->pending.clear();
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

Status MemoryClient::Feed(std::span<const uint8_t> in) {
  if (in.empty()) return {};
  if (BIO_write(impl_->in, in.data(), static_cast<int>(in.size())) != static_cast<int>(in.size())) {
    return Fail("tls: out of memory");
  }
  return {};
}

ConnectionState MemoryClient::State() const { return impl_->done ? sessionState(impl_->ssl.get()) : ConnectionState{}; }

}  // namespace core::component::tls
