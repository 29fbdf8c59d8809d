/*
 * Terminates TLS, reads a request header, connects to the requested port on loopback and relays
 * both ways, unpacking and producing Vision's padded frames. An accept thread starts one session
 * thread per connection; the session reads the header with blocking calls, then a relay loop polls
 * both sockets. Each direction has its own state, which starts framed or undecided and can move on
 * to plain TLS or to raw bytes on the socket. What was seen goes into statistics behind a mutex,
 * which tests may read at any time. Shutdown stops the accept thread first and joins the sessions
 * after it.
 */
#include "testing/vision_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <random>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace testing_support {

namespace {

using Bytes = std::vector<uint8_t>;

// Command byte of a frame: more frames follow, the framing ends but TLS stays, or the sender
// bypasses TLS after this frame.
constexpr uint8_t kContinue = 0, kEnd = 1, kDirect = 2;

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The wait is capped at one second, after which the callers simply try their write again.
bool waitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 1000) >= 0;
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      waitFd(fd, POLLOUT);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Continues after partial writes. SSL_write may also need to read from the peer before it can go
// on, so the wait follows whichever direction OpenSSL asks for.
bool sslWriteAll(SSL* s, int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    int w = SSL_write(s, p, int(std::min<size_t>(n, 1 << 20)));
    if (w > 0) {
      p += w;
      n -= size_t(w);
      continue;
    }
    int e = SSL_get_error(s, w);
    if (e == SSL_ERROR_WANT_WRITE)
      waitFd(fd, POLLOUT);
    else if (e == SSL_ERROR_WANT_READ)
      waitFd(fd, POLLIN);
    else
      return false;
  }
  return true;
}

// Blocking reads of exactly n bytes (the connection is still blocking while the request is read).
bool sslReadFull(SSL* s, uint8_t* p, size_t n) {
  while (n > 0) {
    int r = SSL_read(s, p, int(n));
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool startsWith(const Bytes& b, std::initializer_list<uint8_t> prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

bool contains(const Bytes& b, std::initializer_list<uint8_t> needle) {
  return std::search(b.begin(), b.end(), needle.begin(), needle.end()) != b.end();
}

int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Shared by the accept thread, the sessions and the owner. The context, the id and the listening
// socket are set before the first thread starts and stay unchanged until the threads are joined;
// mu guards stats and sessions.
struct VisionServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  std::array<uint8_t, 16> id{};
  bool badID = false;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  VisionStats stats;
  std::vector<std::thread> sessions;

  void session(int fd);
  template <class F>
  void update(F f) {
    std::lock_guard l(mu);
    f(stats);
  }
};

namespace {

// The relay of one accepted connection once the request has been read.
struct Relay {
  VisionServer::Impl* impl;
  SSL* ssl;
  int fd;
  int dst;

  // Detect waits for the first 16 client bytes to decide between Framed and Plain.
  enum class In { Detect, Framed, Plain, Raw } in = In::Detect;
  enum class Out { Framed, Plain, Raw } out = Out::Framed;
  Bytes pending;  // decrypted client bytes not parsed yet
  bool needID = true, inFrame = false, firstFrame = true, firstOut = true, sawTLS13 = false;
  uint8_t lastCmd = kContinue;
  // What is left of the current frame. It is kept between calls because a frame may arrive in
  // several pieces.
  size_t remContent = 0, remPadding = 0;
  std::mt19937 rng{std::random_device{}()};

  bool toDst(const uint8_t* p, size_t n) { return n == 0 || sendAll(dst, p, n); }

  // Unpacks the client's frames from pending.
  bool parse() {
    // Runs until pending is too short for the next step. True then means "wait for more"; false
    // means the destination could not be written.
    for (;;) {
      if (in == In::Detect) {
        if (pending.size() < 16) return true;
        const bool framed = std::equal(impl->id.begin(), impl->id.end(), pending.begin());
        in = framed ? In::Framed : In::Plain;
        if (!framed) {
          // A client that does not open with the id gets its answers unframed as well.
          out = Out::Plain;
          impl->update([](VisionStats& s) { s.firstFrame.clear(); });
        }
        continue;
      }
      // Also reached right after an end or direct frame, so bytes already decrypted behind that
      // frame are still forwarded.
      if (in != In::Framed) {
        bool ok = toDst(pending.data(), pending.size());
        pending.clear();
        return ok;
      }
      if (inFrame) {
        if (remContent > 0) {
          size_t n = std::min(remContent, pending.size());
          if (firstFrame) {
            impl->update([&](VisionStats& s) {
              s.firstContent.insert(s.firstContent.end(), pending.begin(), pending.begin() + n);
            });
          }
          if (!toDst(pending.data(), n)) return false;
          pending.erase(pending.begin(), pending.begin() + n);
          remContent -= n;
          if (remContent > 0) return true;
        }
        if (remPadding > 0) {
          size_t n = std::min(remPadding, pending.size());
          if (std::any_of(pending.begin(), pending.begin() + n, [](uint8_t b) { return b != 0; })) {
            impl->update([](VisionStats& s) { s.firstPaddingZero = false; });
          }
          pending.erase(pending.begin(), pending.begin() + n);
          remPadding -= n;
          if (remPadding > 0) return true;
        }
        // A new mode takes effect only here, once the frame's content and padding are both
        // consumed.
        inFrame = false;
        firstFrame = false;
        if (lastCmd == kEnd) in = In::Plain;
        if (lastCmd == kDirect) in = In::Raw;
        continue;
      }
      // The id stands once, before the first frame: 16 bytes plus the 5-byte header, then 5 bytes
      // for each later frame.
      const size_t head = needID ? 21 : 5;
      if (pending.size() < head) return true;
      const uint8_t* h = pending.data() + (needID ? 16 : 0);
      needID = false;
      lastCmd = h[0];
      // Lengths are big-endian: the header 00 01 2c 00 64 means continue, 300 bytes of content and
      // 100 of padding.
      remContent = (size_t{h[1]} << 8) | h[2];
      remPadding = (size_t{h[3]} << 8) | h[4];
      if (firstFrame) {
        Bytes f(h, h + 5);
        impl->update([&](VisionStats& s) {
          s.firstFrame = f;
          s.firstContentLength = (size_t{h[1]} << 8) | h[2];
        });
      }
      if (lastCmd == kEnd) impl->update([](VisionStats& s) { s.clientEnd = true; });
      if (lastCmd == kDirect) impl->update([](VisionStats& s) { s.clientDirect = true; });
      // h points into pending, so the header must be fully read before this erase.
      pending.erase(pending.begin(), pending.begin() + head);
      inFrame = true;
    }
  }

  // Sends one chunk from the destination towards the client.
  bool toClient(const Bytes& chunk) {
    if (out == Out::Raw) {
      impl->update([&](VisionStats& s) { s.rawToClient += chunk.size(); });
      return sendAll(fd, chunk.data(), chunk.size());
    }
    if (out == Out::Plain) return sslWriteAll(ssl, fd, chunk.data(), chunk.size());
    // Looks for a TLS ServerHello record whose supported_versions extension selects 1.3 (0x0304),
    // sent by the destination inside the tunnel.
    if (startsWith(chunk, {0x16, 0x03, 0x03}) && chunk.size() > 5 && chunk[5] == 0x02 &&
        contains(chunk, {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04})) {
      sawTLS13 = true;
    }
    uint8_t cmd = kContinue;
    // The first application data record after that is already encrypted end to end, so it travels
    // in the last frame and later chunks skip the outer TLS.
    if (sawTLS13 && startsWith(chunk, {0x17, 0x03, 0x03})) cmd = kDirect;
    Bytes f;
    if (firstOut) {
      f.insert(f.end(), impl->id.begin(), impl->id.end());
      // Spoils the first byte so that the client finds an id other than its own.
      if (impl->badID) f[0] ^= 0xff;
      firstOut = false;
    }
    const size_t c = chunk.size();
    // Short chunks are padded to hide their size: 100 bytes get 800 to 1299 bytes of padding, for
    // 900 to 1399 in total. From 900 bytes on there is none.
    const size_t p = c < 900 ? std::uniform_int_distribution<size_t>(0, 499)(rng) + 900 - c : 0;
    f.insert(f.end(), {cmd, uint8_t(c >> 8), uint8_t(c), uint8_t(p >> 8), uint8_t(p)});
    f.insert(f.end(), chunk.begin(), chunk.end());
    f.resize(f.size() + p, 0);
    if (!sslWriteAll(ssl, fd, f.data(), f.size())) return false;
    // Switched only after the write, because the frame announcing the change must itself go
    // through TLS.
    if (cmd == kDirect) {
      out = Out::Raw;
      impl->update([](VisionStats& s) { s.serverDirect = true; });
    }
    return true;
  }

  void run() {
    setNonBlocking(fd);
    setNonBlocking(dst);
    bool clientDone = false, dstDone = false;
    // 32 KiB at most per read, so a chunk's length fits the two bytes a frame has for it.
    Bytes buf(1 << 15);
    while (!impl->stop && !(clientDone && dstDone)) {
      // Bytes OpenSSL has already decrypted do not make the socket readable, so poll is skipped
      // while some are left; the destination gets its turn in a later round.
      bool clientReady = !clientDone && in != In::Raw && SSL_pending(ssl) > 0;
      // poll ignores a negative descriptor, which keeps a finished side from waking the loop again
      // and again. The 200 ms limit lets it notice stop.
      pollfd p[2] = {{clientDone ? -1 : fd, POLLIN, 0}, {dstDone ? -1 : dst, POLLIN, 0}};
      if (!clientReady && ::poll(p, 2, 200) < 0) return;
      if (clientReady || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (in == In::Raw) {
          // Reading past the SSL object works because OpenSSL, without read-ahead, takes nothing
          // from the socket beyond the current record.
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n > 0) {
            impl->update([&](VisionStats& s) { s.rawFromClient += size_t(n); });
            if (!toDst(buf.data(), size_t(n))) return;
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::shutdown(dst, SHUT_WR);
            clientDone = true;
          }
        } else {
          int n = SSL_read(ssl, buf.data(), int(buf.size()));
          if (n > 0) {
            pending.insert(pending.end(), buf.begin(), buf.begin() + n);
            if (!parse()) return;
          } else {
            int e = SSL_get_error(ssl, n);
            // The two WANT codes mean that a record is still incomplete. Anything else ends the
            // client's direction, passed on as a half-close so that the destination can still
            // answer.
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
              ::shutdown(dst, SHUT_WR);
              clientDone = true;
            }
          }
        }
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(dst, buf.data(), buf.size(), 0);
        if (n > 0) {
          if (!toClient(Bytes(buf.begin(), buf.begin() + n))) return;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // In raw mode the client no longer expects TLS records from here, so a close_notify
          // would land in its data.
          if (out != Out::Raw) SSL_shutdown(ssl);
          ::shutdown(fd, SHUT_WR);
          dstDone = true;
        }
      }
    }
  }
};

}  // namespace

void VisionServer::Impl::session(int fd) {
  // The handshake and the request are read blocking: a silent client must not hold the
  // server's shutdown.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  int dst = -1;
  // The lambda lets any failed step return early and still reach the cleanup below.
  [&] {
    if (SSL_accept(s) != 1) return;
    // The last of these 18 bytes, head[17], gives the length of the addons that follow; it may be
    // zero.
    uint8_t head[18];
    if (!sslReadFull(s, head, sizeof head)) return;
    Bytes addons(head[17]);
    if (!addons.empty() && !sslReadFull(s, addons.data(), addons.size())) return;
    uint8_t cmd = 0;
    if (!sslReadFull(s, &cmd, 1)) return;
    std::string flow;
    if (addons.size() >= 2 && addons[0] == 0x0a) flow.assign(addons.begin() + 2, addons.begin() + 2 + addons[1]);
    // Recorded before the command is checked, so a connection turned away for its command still
    // shows in the statistics.
    update([&](VisionStats& st) {
      st.connections++;
      st.flow = flow;
      st.command = cmd;
    });
    if (cmd != 1) return;
    uint8_t pa[3];
    if (!sslReadFull(s, pa, 3)) return;
    // The port comes high byte first: 0x01 0xbb is 443.
    const uint16_t port = uint16_t((pa[0] << 8) | pa[1]);
    // Types 1 and 3 have fixed lengths of 4 and 16 bytes; type 2 starts with a length byte. The
    // address is read only to get past it.
    size_t alen = pa[2] == 1 ? 4 : pa[2] == 3 ? 16 : 0;
    if (pa[2] == 2) {
      uint8_t l;
      if (!sslReadFull(s, &l, 1)) return;
      alen = l;
    }
    Bytes addr(alen);
    if (alen && !sslReadFull(s, addr.data(), alen)) return;
    dst = dialLoopback(port);  // every destination of these tests is on loopback
    if (dst < 0) return;
    // Goes out ahead of any frame, so it is written before the relay starts.
    const uint8_t response[] = {0x00, 0x00};
    if (!sslWriteAll(s, fd, response, sizeof response)) return;
    Relay r{this, s, fd, dst};
    r.run();
  }();
  if (dst >= 0) ::close(dst);
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close it.
  SSL_free(s);
  ::close(fd);
}

VisionServer::VisionServer(const Certificate& cert, std::array<uint8_t, 16> id, bool tls12, bool badID)
    : impl_(std::make_shared<Impl>()) {
  // OpenSSL writes to its socket with write(2): a client gone away must not end the test run.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->id = id;
  impl_->badID = badID;
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl_->ctx, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  // The client half-closes with a FIN and no close_notify (as a Go peer takes it): its end is
  // the end of what it sends, not a truncation that would also end what this side sends back.
  SSL_CTX_set_options(impl_->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(impl_->ctx, 0);
  SSL_CTX_use_certificate_chain_file(impl_->ctx, cert.CertFile.c_str());
  SSL_CTX_use_PrivateKey_file(impl_->ctx, cert.KeyFile.c_str(), SSL_FILETYPE_PEM);
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero so that the kernel picks a free one, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(impl_->listenFd, 16);
  socklen_t len = sizeof a;
  ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The captured shared_ptr keeps the shared state alive for as long as the thread runs.
  accept_ = std::thread([impl = impl_] {
    for (;;) {
      int c = ::accept(impl->listenFd, nullptr, nullptr);
      if (c < 0) {
        if (impl->stop) return;
        continue;
      }
      std::lock_guard l(impl->mu);
      impl->sessions.emplace_back([impl, c] { impl->session(c); });
    }
  });
}

VisionServer::~VisionServer() {
  // Must precede the shutdown: that makes accept fail, and the accept thread returns only if it
  // then sees the flag. Once it is joined, no session can be added.
  impl_->stop = true;
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  accept_.join();
  ::close(impl_->listenFd);
  // The threads are moved out and joined without the lock, because a running session takes mu to
  // update the statistics and would otherwise deadlock with this join.
  std::vector<std::thread> sessions;
  {
    std::lock_guard l(impl_->mu);
    sessions.swap(impl_->sessions);
  }
  for (auto& t : sessions) t.join();
  SSL_CTX_free(impl_->ctx);
}

// Returns a copy made under the lock, so a test can look while sessions are still running.
VisionStats VisionServer::Stats() const {
  std::lock_guard l(impl_->mu);
  return impl_->stats;
}

}  // namespace testing_support
