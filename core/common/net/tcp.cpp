#include "core/common/net/tcp.hpp"

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#ifdef __linux__
#include <linux/filter.h>
#endif

#include <boost/asio/socket_base.hpp>

#include "core/common/format/format.hpp"
#include "core/common/net/deadline.hpp"
#include "core/common/net/upstream.hpp"

namespace core::common::net {

namespace {

using tcp = asio::ip::tcp;

Addr tcpAddr(const tcp::endpoint& e) { return Addr{"tcp", AddrPort::From(e), {}}; }

Addr endpointAddr(const tcp::socket& s, bool remote) {
  boost::system::error_code ec;
  auto e = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
  if (ec) return Addr{"tcp", std::nullopt, {}};
  return tcpAddr(e);
}

// A SocketCall as the attempt of a socket operation; nothing moved is the error none.
auto socketAttempt(tcp::socket& s, SocketCall call, boost::system::error_code none) {
  return [&s, call, none](boost::system::error_code& ec) -> size_t {
    const long n = call(s.native_handle());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      ec = none;
    } else {
      ec.assign(errno, boost::system::system_category());
    }
    return 0;
  };
}

class TcpConnImpl final : public TcpConn, public std::enable_shared_from_this<TcpConnImpl> {
 public:
  TcpConnImpl(tcp::socket s, std::optional<Inherited> inherited, std::optional<AddrPort> remote)
      : sock_(std::move(s)),
        ex_(sock_.get_executor()),
        g_(ex_),
        remote_(remote ? Addr{"tcp", *remote, {}} : endpointAddr(sock_, true)),
        readFull_(inherited.has_value()),
        keepAlive_(inherited && inherited->keepAlive) {
    if (inherited && inherited->local) local_ = Addr{"tcp", *inherited->local, {}};
    boost::system::error_code ec;
    // Small protocol writes must not wait for acks; an accepted socket has it from its listener.
    if (!inherited) sock_.set_option(tcp::no_delay(true), ec);
    // Reads and writes are tried at once and wait only when the socket would block. A socket
    // that cannot be made non-blocking is closed, so that its first call fails instead of
    // blocking an io thread.
    if (!sock_.non_blocking()) {
      if (sock_.non_blocking(true, ec); ec) sock_.close(ec);
    }
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    // Once the stream has ended (EOF or a hard error) every later read reports the same end
    // without asking the socket again.
    if (readEnded_.load(std::memory_order_acquire) && !g_.IsClosed()) co_return Fail(readEnd_);
    auto attempt = [&](boost::system::error_code& ec) {
      return sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    };
    auto start = [this, buf](auto handler) {
      sock_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
    };
    // A read that filled its buffer likely left more behind; one that did not drained the
    // socket, and the next one likely waits.
    auto o = co_await RunSocketOpOrWait(*this, g_, g_.read, attempt, start, readFull_);
    readFull_ = !o.ec && o.n == buf.size();
    if (o.ec) {
      Error e = socketError(o, "read");
      if (!o.closed && !o.timedOut && !o.canceled) {
        std::lock_guard l(g_.mu);
        if (!readEnded_.load(std::memory_order_relaxed)) {
          readEnd_ = e;
          readEnded_.store(true, std::memory_order_release);
        }
      }
      co_return Fail(e);
    }
    co_return o.n;
  }

  Task<Result<size_t>> ReadWith(SocketCall call, bool waitFirst) override {
    auto o = co_await RunSocketOp(*this, g_, g_.read, sock_, tcp::socket::wait_read,
                                  socketAttempt(sock_, call, asio::error::eof), waitFirst);
    if (o.ec) co_return Fail(socketError(o, "read"));
    co_return o.n;
  }

  Task<Result<size_t>> WriteWith(SocketCall call) override {
    auto o = co_await RunSocketOp(*this, g_, g_.write, sock_, tcp::socket::wait_write,
                                  socketAttempt(sock_, call, asio::error::broken_pipe));
    if (o.ec) co_return Fail(socketError(o, "write"));
    co_return o.n;
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      auto rest = buf.subspan(done);
      auto attempt = [&](boost::system::error_code& ec) {
        return sock_.write_some(asio::buffer(rest.data(), rest.size()), ec);
      };
      auto start = [this, rest](auto handler) {
        sock_.async_write_some(asio::buffer(rest.data(), rest.size()), std::move(handler));
      };
      // Most writes find room at once; after a partial one the send buffer is full.
      auto o = co_await RunSocketOpOrWait(*this, g_, g_.write, attempt, start, done == 0);
      if (o.ec) co_return Fail(socketError(o, "write"));
      done += o.n;
    }
    co_return done;
  }

  Status Close() override { return g_.Close(sock_); }
  Status Abort() override { return g_.Abort(sock_); }

  Status CloseWrite() override {
    std::lock_guard l(g_.mu);
    if (g_.closed) return Fail(errors::ErrClosed);
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Fail(Wrap(errors::FromErrorCode(ec), "close write"));
    return {};
  }

  Addr LocalAddr() const override {
    std::lock_guard l(g_.mu);
    return localLocked();
  }
  Addr RemoteAddr() const override { return remote_; }

  Status SetDeadline(Deadline t) override { return g_.SetDeadlines(t, true, true, weak_from_this()); }
  Status SetReadDeadline(Deadline t) override { return g_.SetDeadlines(t, true, false, weak_from_this()); }
  Status SetWriteDeadline(Deadline t) override { return g_.SetDeadlines(t, false, true, weak_from_this()); }

  task::Executor GetExecutor() const override { return ex_; }
  bool KeepAliveInherited() const override { return keepAlive_; }
  tcp::socket& Socket() override { return sock_; }
  int NativeHandle() const override {
    std::lock_guard l(g_.mu);
    return g_.closed ? -1 : static_cast<int>(const_cast<tcp::socket&>(sock_).native_handle());
  }

 private:
  // The local address, asked of the kernel on first use: most dialed connections never need it.
  // With g_.mu held; once closed, only an address learnt before is known.
  const Addr& localLocked() const {
    if (!local_ && !g_.closed) local_ = endpointAddr(const_cast<tcp::socket&>(sock_), false);
    static const Addr unknown{"tcp", std::nullopt, {}};
    return local_ ? *local_ : unknown;
  }
  Error socketError(const SocketOutcome& o, std::string_view op) const {
    return SocketError(o, op, NamesAddresses(o) ? LocalAddr() : Addr{}, remote_);
  }

  tcp::socket sock_;
  task::Executor ex_;
  SocketGuards g_;                     // every socket call is made under g_.mu
  mutable std::optional<Addr> local_;  // guarded by g_.mu
  Addr remote_;
  // The last read filled its buffer (an accepted connection's first bytes have likely come
  // in by the time it is read). Only the one read in flight touches it.
  bool readFull_;
  std::atomic<bool> readEnded_{false};
  Error readEnd_{errors::ErrEOF};  // written once, before readEnded_ is set
  bool keepAlive_;
};

}  // namespace

Status Abort(const ConnPtr& c) {
  for (ConnPtr at = c; at;) {
    const ConnRoles r = at->Roles();
    if (r.tcp) {
      (void)r.tcp->Abort();
      break;
    }
    at = r.wrapper ? r.wrapper->Upstream() : nullptr;
  }
  return c ? c->Close() : Status{};
}

namespace {

struct ListenerState {
  std::mutex mu;  // guards the acceptor and closed
  bool closed = false;
  tcp::acceptor acceptor;
  AddrPort local;
  task::Executor ex;
  // Where accepted connections are served: empty for a new strand each (the next io thread in
  // turn); a member of a group serves them on its own thread.
  task::Executor connEx;
  TcpConn::Inherited inherited;
  explicit ListenerState(task::Executor e) : acceptor(e), ex(e) {}
};

Task<Result<ConnPtr>> acceptOne(std::shared_ptr<ListenerState> s) {
  {
    std::lock_guard l(s->mu);
    if (s->closed) co_return Fail(errors::ErrClosed);
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  // accept itself reports the peer: no getpeername for it.
  tcp::endpoint peer;
  auto [ec, sock] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, tcp::socket)>(
      [&](auto h) {
        std::lock_guard l(s->mu);
        // Each accepted connection gets a strand of its own for its tasks.
        s->acceptor.async_accept(s->connEx ? s->connEx : task::NewStrand(), peer, std::move(h));
      },
      token);
  if (ec) {
    std::lock_guard l(s->mu);
    if (s->closed) co_return Fail(errors::ErrClosed);
    if (ec == asio::error::operation_aborted) co_return Fail(errors::ErrCanceled);
    co_return Fail(Wrap(errors::FromErrorCode(ec), Sprintf("accept tcp %s", s->local)));
  }
  co_return TcpConn::MakeAccepted(std::move(sock), s->inherited, AddrPort::From(peer));
}

class TcpListenerImpl final : public TcpListener {
 public:
  explicit TcpListenerImpl(std::shared_ptr<ListenerState> s) : s_(std::move(s)) {}
  ~TcpListenerImpl() override { (void)Close(); }
  Task<Result<ConnPtr>> Accept() override { return acceptOne(s_); }
  AddrPort LocalAddr() const override { return s_->local; }
  task::Executor GetExecutor() const override { return s_->ex; }
  Status Close() override {
    std::lock_guard l(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
    boost::system::error_code ec;
    s_->acceptor.close(ec);
    return {};
  }

 private:
  std::shared_ptr<ListenerState> s_;
};

}  // namespace

std::shared_ptr<TcpConn> TcpConn::Make(tcp::socket s, std::optional<AddrPort> remote) {
  return std::make_shared<TcpConnImpl>(std::move(s), std::nullopt, remote);
}
std::shared_ptr<TcpConn> TcpConn::MakeAccepted(tcp::socket s, Inherited inherited, AddrPort peer) {
  return std::make_shared<TcpConnImpl>(std::move(s), inherited, peer);
}

namespace {

#ifndef _WIN32
Error connectError(int err) {
  return Wrap(errors::FromErrorCode(std::error_code(err, std::system_category())), "connect");
}

// A non-blocking connect that waits for writability and reads the outcome from SO_ERROR. The
// socket is made non-blocking for the connection's own reads and writes here, so the
// connection does not set it again; and a connecting TCP socket turns writable only once the
// handshake has ended, so the outcome needs no second look (Asio's connect polls once more).
Task<Status> connectTo(tcp::socket& s, AddrPort addr, asio::cancellation_slot slot) {
  const auto ep = addr.Tcp();
  boost::system::error_code ec;
  if (!s.is_open()) s.open(ep.protocol(), ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) co_return Fail(Wrap(errors::FromErrorCode(ec), "connect"));
  if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return Status{};
  // An interrupted non-blocking connect goes on in the background, as one in progress does.
  if (const int err = errno; err != EINPROGRESS && err != EINTR) co_return Fail(connectError(err));
  auto [wec] = co_await s.async_wait(tcp::socket::wait_write,
                                     asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  if (wec == asio::error::operation_aborted) co_return Fail(errors::ErrCanceled);
  if (wec) co_return Fail(Wrap(errors::FromErrorCode(wec), "connect"));
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return Fail(connectError(err));
  co_return Status{};
}
#else
Task<Status> connectTo(tcp::socket& s, AddrPort addr, asio::cancellation_slot slot) {
  auto [ec] =
      co_await s.async_connect(addr.Tcp(), asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  if (ec == asio::error::operation_aborted) co_return Fail(errors::ErrCanceled);
  if (ec) co_return Fail(Wrap(errors::FromErrorCode(ec), "connect"));
  co_return Status{};
}
#endif

}  // namespace

// The connect's one wait is bound to ctx (and to the caller's own cancellation) through a slot,
// rather than run as a bounded task of its own: every dial passes here.
Task<Status> ConnectTcp(task::Context ctx, tcp::socket& s, AddrPort addr) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (task::Cancelled(cs)) co_return Fail(errors::ErrCanceled);
  task::CancelSlot cancel(ctx, co_await asio::this_coro::executor, cs.slot());
  auto st = co_await connectTo(s, addr, cancel.Slot());
  if (!st) {
    if (auto e = ctx.Err()) co_return Fail(*e);
  }
  co_return st;
}

Task<Result<ConnPtr>> DialTcp(task::Context ctx, AddrPort addr) {
  tcp::socket sock(co_await task::CurrentStrand());
  auto r = co_await ConnectTcp(ctx, sock, addr);
  if (!r) co_return Fail(Errorf("dial tcp %s: %w", addr, r.error()));
  co_return TcpConn::Make(std::move(sock), addr);
}

namespace {

Error listenError(std::string_view label, std::string_view step, const boost::system::error_code& ec) {
  return Wrap(errors::FromErrorCode(ec), Sprintf("listen %s: %s", label, step));
}

// Opens a socket for ep with the listener's options and binds it; with reusePort, as a member
// of an SO_REUSEPORT group. keepAlive tells whether the socket took the keep-alive options.
Status openAndBind(tcp::acceptor& a, const tcp::endpoint& ep, const ListenOptions& opts, std::string_view label,
                   bool reusePort, bool* keepAlive) {
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (ec) return Fail(listenError(label, "socket", ec));
#ifndef _WIN32
  // On Windows SO_REUSEADDR would let another program take the port; elsewhere it only skips
  // TIME_WAIT after a restart.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
#ifdef SO_REUSEPORT
  if (reusePort) {
    a.set_option(IntegerOption<SOL_SOCKET, SO_REUSEPORT>(1), ec);
    if (ec) return Fail(listenError(label, "setsockopt SO_REUSEPORT", ec));
  }
#else
  (void)reusePort;
#endif
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    a.set_option(asio::ip::v6_only(opts.v6Only), ec);
  }
  // Accepted sockets inherit these from the listening one (Linux and Windows alike).
  a.set_option(tcp::no_delay(true), ec);
  // Where the listening socket takes none of it, each connection gets it set on its own.
  if (opts.keepAlive.count() > 0 && keepAlive) *keepAlive = SetKeepAlive(a, opts.keepAlive);
  if (opts.control) {
    if (auto st = opts.control(static_cast<int>(a.native_handle())); !st) {
      return Fail(Wrap(st.error(), Sprintf("listen %s", label)));
    }
  }
  a.bind(ep, ec);
  if (ec) return Fail(listenError(label, "bind", ec));
  return {};
}

// A listening socket at ep served from ex.
Result<std::shared_ptr<ListenerState>> openListener(const tcp::endpoint& ep, const ListenOptions& opts,
                                                    std::string_view label, task::Executor ex, bool reusePort) {
  auto s = std::make_shared<ListenerState>(std::move(ex));
  if (auto st = openAndBind(s->acceptor, ep, opts, label, reusePort, &s->inherited.keepAlive); !st) {
    return Fail(st.error());
  }
  boost::system::error_code ec;
  s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(listenError(label, "listen", ec));
  s->local = AddrPort::From(s->acceptor.local_endpoint(ec));
  // A listener on one address accepts every connection at that address, so the kernel need
  // not be asked per connection; unless a control hook set options (transparent proxying
  // accepts connections at their original destinations).
  if (!ep.address().is_unspecified() && !opts.control) s->inherited.local = s->local;
  return s;
}

std::string listenLabel(AddrPort addr, const ListenOptions& opts) {
  return opts.label.empty() ? Sprintf("tcp %s", addr) : opts.label;
}

#if defined(__linux__) && defined(SO_REUSEPORT)
// With the pool's threads pinned (thread i on CPU i), the kernel gives each connection of the
// group to member number <the CPU its handshake ran on>, so that it is served where it
// arrived: for a local client that is the client's own CPU, and no other CPU is woken for it.
// Member i is the i-th socket to join the group, which is the one of thread i. Where the
// program names a member the group does not have (a CPU number past its size), or the kernel
// refuses the program, the kernel deals by the hash of the peers as without it.
void dealByCpu(int fd) {
  struct sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<__u32>(SKF_AD_OFF + SKF_AD_CPU)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  struct sock_fprog prog = {static_cast<unsigned short>(std::size(code)), code};
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
}
#endif

class TcpListenerGroupImpl final : public TcpListenerGroup {
 public:
  explicit TcpListenerGroupImpl(std::vector<std::shared_ptr<TcpListener>> members) : members_(std::move(members)) {}
  ~TcpListenerGroupImpl() override { (void)Close(); }
  const std::vector<std::shared_ptr<TcpListener>>& Members() const override { return members_; }
  AddrPort LocalAddr() const override { return members_.front()->LocalAddr(); }
  Status Close() override {
    for (auto& m : members_) (void)m->Close();
    return {};
  }

 private:
  std::vector<std::shared_ptr<TcpListener>> members_;
};

}  // namespace

Result<std::unique_ptr<TcpListener>> ListenTcp(AddrPort addr, const ListenOptions& opts) {
  auto s = openListener(addr.Tcp(), opts, listenLabel(addr, opts), task::NewStrand(), false);
  if (!s) return Fail(s.error());
  return std::unique_ptr<TcpListener>(std::make_unique<TcpListenerImpl>(std::move(*s)));
}

Result<std::unique_ptr<TcpListenerGroup>> ListenTcpGroup(AddrPort addr, const ListenOptions& opts) {
  std::vector<std::shared_ptr<TcpListener>> members;
#if defined(__linux__) && defined(SO_REUSEPORT)
  const std::string label = listenLabel(addr, opts);
  auto ep = addr.Tcp();
  {
    // The port must be free as it is for a plain listener: a socket that shares nothing binds
    // it first, so that a port held by another program (or another instance of this one)
    // fails here as ListenTcp fails, instead of joining that program's group. It also picks
    // the port when addr asks for any.
    tcp::acceptor probe(task::DefaultExecutor());
    if (auto st = openAndBind(probe, ep, opts, label, false, nullptr); !st) return Fail(st.error());
    boost::system::error_code ec;
    ep = probe.local_endpoint(ec);
    if (ec) return Fail(listenError(label, "bind", ec));
  }
  auto& rt = task::Runtime::Get();
  for (size_t i = 0; i < rt.Threads(); ++i) {
    auto ex = rt.ThreadExecutor(i);
    auto s = openListener(ep, opts, label, ex, true);
    if (!s) return Fail(s.error());  // the members made so far close with their vector
    (*s)->connEx = ex;
    if (i == 0 && rt.ThreadsPinned()) dealByCpu((*s)->acceptor.native_handle());
    members.push_back(std::make_shared<TcpListenerImpl>(std::move(*s)));
  }
#else
  auto one = ListenTcp(addr, opts);
  if (!one) return Fail(one.error());
  members.push_back(std::move(*one));
#endif
  return std::unique_ptr<TcpListenerGroup>(std::make_unique<TcpListenerGroupImpl>(std::move(members)));
}

std::function<Status(int fd)> FastOpen(int queue) {
  return [queue](int fd) -> Status {
    const int n = queue;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &n, sizeof n) != 0) {
      return Fail(
          Wrap(errors::FromErrorCode(std::error_code(errno, std::system_category())), "setsockopt TCP_FASTOPEN"));
    }
    return {};
  };
}

namespace {

// The local address a "host:port" text names for a TCP network.
Result<AddrPort> listenAddress(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = ParseAddrPort(Sprintf("0.0.0.0:%s", hp->second));
  if (!port) return Fail(Errorf("invalid port %q", hp->second));
  IP ip = network == "tcp4" ? IP(IPv4::any()) : IP(IPv6::any());
  if (!hp->first.empty()) {
    if (hp->first == "localhost") {
      ip = network == "tcp6" ? IP(IPv6::loopback()) : IP(IPv4::loopback());
    } else {
      auto parsed = ParseIP(hp->first);
      if (!parsed) return Fail(Errorf("lookup %s: no such host", hp->first));
      ip = *parsed;
    }
  }
  if ((network == "tcp4" && !Unmap(ip).is_v4()) || (network == "tcp6" && ip.is_v4())) {
    return Fail(Errorf("address %s: no suitable address", address));
  }
  return AddrPort{ip, port->port};
}

// The address and options a "host:port" text on network asks to listen at.
Result<std::pair<AddrPort, ListenOptions>> listenAt(std::string_view network, std::string_view address,
                                                    ListenOptions opts) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(Errorf("listen %s: unknown network", network));
  }
  auto local = listenAddress(network, address);
  if (!local) return Fail(Errorf("listen %s %s: %w", network, address, local.error()));
  if (network == "tcp6") opts.v6Only = true;
  if (opts.label.empty()) opts.label = Sprintf("%s %s", network, address);
  return std::pair{*local, std::move(opts)};
}

}  // namespace

Result<std::unique_ptr<TcpListener>> Listen(std::string_view network, std::string_view address, ListenOptions opts) {
  auto at = listenAt(network, address, std::move(opts));
  if (!at) return Fail(at.error());
  return ListenTcp(at->first, at->second);
}

Result<std::unique_ptr<TcpListenerGroup>> ListenGroup(std::string_view network, std::string_view address,
                                                      ListenOptions opts) {
  auto at = listenAt(network, address, std::move(opts));
  if (!at) return Fail(at.error());
  return ListenTcpGroup(at->first, at->second);
}

}  // namespace core::common::net
