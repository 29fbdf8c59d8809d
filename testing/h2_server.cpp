/*
 * Serves HTTP/2 echo sessions on loopback with blocking threads: one thread accepts, and each
 * connection gets a worker that runs a Session to its end. Session::run alternates between sending
 * what nghttp2 has queued and feeding it what the socket delivers. The callbacks answer requests
 * and store body bytes in a StreamEcho, from which readEcho sends them back. Stream state belongs
 * to one worker and needs no lock; the request log and the worker list are shared under Impl's
 * mutex. The threads check stop between polls of 50 ms, and the destructor sets it and joins them.
 */
#include "testing/h2_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace testing_support {

// The accept thread and the workers each hold a shared_ptr to this; a Session has only a raw
// pointer, covered by its worker's reference.
struct H2EchoServer::Impl {
  Options opts;
  int fd = -1;
  std::atomic<bool> stop{false};
  SSL_CTX* ctx = nullptr;
  mutable std::mutex mu;
  std::vector<Headers> requests;
  std::vector<std::thread> workers;
};

namespace {

struct StreamEcho {
  std::string pending;  // received, not yet echoed
  bool ended = false;   // the request body ended
  H2EchoServer::Headers headers;
};

struct Session {
  H2EchoServer::Impl* impl;
  int fd;
  SSL* ssl = nullptr;
  nghttp2_session* s = nullptr;
  std::map<int32_t, StreamEcho> streams;

  // Both calls may take only part of the data: if 60 of 100 bytes go out, the loop sends the other
  // 40. MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
  bool writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ssl ? SSL_write(ssl, p, static_cast<int>(n)) : ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Sends pending bytes first and reports the end only when none are left. Between chunks it
  // defers, and nghttp2 does not ask again until onData or onFrame resumes the stream.
  static ssize_t readEcho(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                          void* ud) {
    auto* self = static_cast<Session*>(ud);
    auto& st = self->streams[id];
    if (!st.pending.empty()) {
      size_t n = std::min(len, st.pending.size());
      std::memcpy(buf, st.pending.data(), n);
      st.pending.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (st.ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t, void* ud) {
    auto* self = static_cast<Session*>(ud);
    if (f->hd.type == NGHTTP2_HEADERS) {
      // The first header of a stream creates its entry; a repeated name keeps the last value.
      self->streams[f->hd.stream_id].headers[std::string(reinterpret_cast<const char*>(n), nl)] =
          std::string(reinterpret_cast<const char*>(v), vl);
    }
    return 0;
  }

  // The response is submitted as soon as the request headers are complete, before any body has
  // arrived, so the echo can start with the first DATA.
  static int onFrame(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<Session*>(ud);
    const int32_t id = f->hd.stream_id;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& st = self->streams[id];
      {
        // Requests reads this list from other threads.
        std::lock_guard l(self->impl->mu);
        self->impl->requests.push_back(st.headers);
      }
      std::vector<nghttp2_nv> nva;
      auto add = [&](const std::string& k, const std::string& v) {
        nva.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      };
      static const std::string status = ":status", ok = "200";
      add(status, ok);
      for (const auto& [k, v] : self->impl->opts.ResponseHeaders) add(k, v);
      nghttp2_data_provider prd{};
      // No source pointer is set, because readEcho looks the stream up by its id.
      prd.read_callback = &readEcho;
      nghttp2_submit_response(s, id, nva.data(), nva.size(), &prd);
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self->streams[id].ended = true;
      // Without this, a body deferred by readEcho would never get to report its end.
      nghttp2_session_resume_data(s, id);
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* d, size_t n, void* ud) {
    auto* self = static_cast<Session*>(ud);
    self->streams[id].pending.append(reinterpret_cast<const char*>(d), n);
    nghttp2_session_resume_data(s, id);
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    static_cast<Session*>(ud)->streams.erase(id);
    return 0;
  }

  // A failed TLS handshake ends the connection before a session exists. After that each round
  // flushes output, waits for input and passes it on, until the session wants neither, the peer
  // closes, or stop is set.
  void run() {
    if (ssl && SSL_accept(ssl) != 1) return;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &onClose);
    nghttp2_session_server_new(&s, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv, 1);
    uint8_t buf[16384];
    while (!impl->stop.load() && (nghttp2_session_want_read(s) || nghttp2_session_want_write(s))) {
      const uint8_t* out;
      ssize_t len;
      bool ok = true;
      while ((len = nghttp2_session_mem_send(s, &out)) > 0) {
        if (!writeAll(out, static_cast<size_t>(len))) ok = false;
      }
      if (!ok || len < 0) break;
      // Bytes OpenSSL has already decrypted do not make the socket readable, so poll could wait
      // although there is data to handle.
      if (!(ssl && SSL_pending(ssl) > 0)) {
        pollfd p{fd, POLLIN, 0};
        // A timeout goes back to the loop head, which checks stop.
        if (::poll(&p, 1, 50) <= 0) continue;
      }
      ssize_t n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(s, buf, static_cast<size_t>(n)) < 0) break;
    }
    nghttp2_session_del(s);
  }
};

// Without a match the handshake goes on with no ALPN protocol chosen.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  unsigned char* o = nullptr;
  if (nghttp2_select_next_protocol(&o, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_NOACK;
  *out = o;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

H2EchoServer::H2EchoServer(Options o) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(o);
  if (impl_->opts.Tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(impl_->ctx, impl_->opts.CertFile.c_str());
    SSL_CTX_use_PrivateKey_file(impl_->ctx, impl_->opts.KeyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(impl_->ctx, &selectH2, nullptr);
  }
  impl_->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back for Port.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(impl_->fd, 64);
  socklen_t al = sizeof a;
  ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &al);
  port_ = ntohs(a.sin_port);
  // this is captured for connections_ only; the destructor joins this thread before the members go
  // away.
  accept_ = std::thread([this, impl = impl_] {
    for (;;) {
      pollfd p{impl->fd, POLLIN, 0};
      if (impl->stop.load()) return;
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(impl->fd, nullptr, nullptr);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections_;
      std::lock_guard l(impl->mu);
      // The worker captures impl and not this, and it owns the socket and the SSL object until its
      // session ends.
      impl->workers.emplace_back([impl, c] {
        Session sess{impl.get(), c};
        if (impl->ctx) {
          sess.ssl = SSL_new(impl->ctx);
          SSL_set_fd(sess.ssl, c);
        }
        sess.run();
        if (sess.ssl) SSL_free(sess.ssl);
        ::close(c);
      });
    }
  });
}

// The accept thread is joined first, so no worker can be added after the list is taken. The
// listening socket and the TLS context go last, since the threads use them.
H2EchoServer::~H2EchoServer() {
  impl_->stop.store(true);
  accept_.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard l(impl_->mu);
    // The workers are joined without the mutex: onFrame takes it, so joining under the lock could
    // deadlock.
    ws.swap(impl_->workers);
  }
  for (auto& t : ws) t.join();
  ::close(impl_->fd);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::vector<H2EchoServer::Headers> H2EchoServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

}  // namespace testing_support
