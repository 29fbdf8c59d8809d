// TCP and UDP over Asio sockets, as Conn and PacketConn.
//
//   auto c = co_await DialTcp(ctx, AddrPort{ip, 443});           // Result<ConnPtr>
//   auto l = ListenTcp(AddrPort{IPv4::loopback(), 0});            // Result<std::unique_ptr<TcpListener>>
//   auto c2 = co_await (*l)->Accept();
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/common/net/conn.hpp"
#include "core/common/task/context.hpp"

namespace core::common::net {

// A non-blocking system call on a socket's descriptor: returns what it moved (0 at the end of
// the stream) or -1 with errno set. Refers to f, which must outlive the call.
class SocketCall {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cv_t<F>, SocketCall>) explicit SocketCall(F& f)
      : f_(&f), call_([](void* p, int fd) -> long { return (*static_cast<F*>(p))(fd); }) {}
  long operator()(int fd) const { return call_(f_, fd); }

 private:
  void* f_;
  long (*call_)(void*, int);
};

// A Conn over a connected TCP socket (TCP_NODELAY on, non-blocking). Any thread may call it:
// socket calls are made under the connection's own lock, one Read and one Write may be pending
// at a time, and Close from anywhere fails pending operations with ErrClosed. A Read or Write
// the socket can serve at once completes without waiting on the reactor. The socket's native
// handle is exposed so that the relay can splice two plain TCP connections and the dialer can
// set socket options (use Socket() only before the connection is shared, or on its strand
// while idle).
class TcpConn : public Conn {
 public:
  // Takes ownership of a connected socket; its executor should be a strand (GetExecutor()).
  // remote is the peer it was connected to, when the caller knows it (the kernel is not asked).
  static std::shared_ptr<TcpConn> Make(boost::asio::ip::tcp::socket s, std::optional<AddrPort> remote = std::nullopt);
  // What an accepted socket inherited from its listener, so that it is not set again.
  struct Inherited {
    bool keepAlive = false;         // TCP keep-alive is on (TCP_NODELAY always is)
    std::optional<AddrPort> local;  // the local address, when the listener's own names it
  };
  // peer is the address accept reported.
  static std::shared_ptr<TcpConn> MakeAccepted(boost::asio::ip::tcp::socket s, Inherited inherited, AddrPort peer);
  // True when TCP keep-alive was inherited from the listener.
  virtual bool KeepAliveInherited() const = 0;
  // Close, except that what the socket still has queued is dropped and the peer gets a reset.
  virtual Status Abort() = 0;
  virtual boost::asio::ip::tcp::socket& Socket() = 0;
  virtual int NativeHandle() const = 0;
  // A read made by call (splice(2) out of the socket, say): tried at once, and again whenever
  // the socket turns readable while call fails with EAGAIN; the read deadline, Close and
  // cancellation end it as they end Read. ErrEOF when call returns 0. waitFirst skips the
  // first try, for a caller that has just seen the socket drained.
  virtual Task<Result<size_t>> ReadWith(SocketCall call, bool waitFirst) = 0;
  // The same for a write made by call (splice(2) into the socket): it waits while the socket
  // pushes back; the write deadline applies. Fails with a broken pipe when call returns 0.
  virtual Task<Result<size_t>> WriteWith(SocketCall call) = 0;
  ConnRoles Roles() noexcept override { return {.tcp = this}; }
};

// Ends c at once from outside (the controller, shutdown): the plain TCP connection under c,
// found through its wrappers, is aborted (nothing queued is sent, the peer gets a reset), then c
// is closed. A c with no TCP connection under it is only closed.
Status Abort(const ConnPtr& c);

// Connects to addr; honours ctx (cancel and deadline). The connection joins the calling task's
// strand when it runs on one (a session and its outbound side then share a strand), otherwise
// it gets a new strand. Fails with "dial tcp 1.2.3.4:80: connect: connection refused" and the like.
Task<Result<ConnPtr>> DialTcp(task::Context ctx, AddrPort addr);

// The connect step of every TCP dial: s is open (options set) and on its connection's strand
// (task::StrandFor). Fails with "connect: connection refused" and the like, ErrCanceled when
// the wait was cancelled, or ctx's error when ctx ended first. The caller awaits it at once.
Task<Status> ConnectTcp(task::Context ctx, boost::asio::ip::tcp::socket& s, AddrPort addr);

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // The next connection, on a strand of its own (a group member's: on the member's thread);
  // ErrClosed once the listener is closed (a pending Accept too). Accept errors other than
  // ErrClosed are passing: back off and go on.
  virtual Task<Result<ConnPtr>> Accept() = 0;
  virtual AddrPort LocalAddr() const = 0;
  // Where the listening socket is served: an accept loop that runs there takes each
  // connection without a trip to another thread.
  virtual task::Executor GetExecutor() const = 0;
  // Any thread; idempotent. The destructor closes too.
  virtual Status Close() = 0;
};
// What a listener may set on its socket before it listens.
struct ListenOptions {
  // With an unspecified IPv6 address: take IPv6 connections only (otherwise "[::]" takes IPv4 too).
  bool v6Only = false;
  // Runs on the open socket before it binds and listens, with its descriptor: socket options
  // such as Fast Open (FastOpen below) or transparent proxying. An error fails the listen and
  // is reported as "listen <label>: <its text>".
  std::function<Status(int fd)> control;
  // How failures name the listener, "listen <label>: bind: ..."; "tcp <addr>" when empty.
  std::string label;
  // When set, TCP keep-alive with this idle time and probe interval, set once on the listening
  // socket: accepted connections inherit it (as they inherit TCP_NODELAY, always set).
  std::chrono::seconds keepAlive{0};
};

// An integer socket option at (Level, Name), in the form Asio's set_option takes (its
// SettableSocketOption requirements).
template <int Level, int Name>
class IntegerOption {
 public:
  explicit IntegerOption(int v) : value_(v) {}
  template <class Protocol>
  int level(const Protocol&) const {
    return Level;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return Name;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  size_t size(const Protocol&) const {
    return sizeof value_;
  }

 private:
  int value_;
};

// Turns TCP keep-alive on for s (a socket or an acceptor), with period as the idle time before
// the first probe and between probes. False, with the rest left unset, at the first option the
// socket refuses.
template <class Socket>
bool SetKeepAlive(Socket& s, std::chrono::seconds period) {
  boost::system::error_code ec;
  s.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (ec) return false;
  [[maybe_unused]] const int secs = static_cast<int>(period.count());
#if defined(TCP_KEEPIDLE)
  s.set_option(IntegerOption<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ec);
  if (ec) return false;
#endif
#if defined(TCP_KEEPINTVL)
  s.set_option(IntegerOption<IPPROTO_TCP, TCP_KEEPINTVL>(secs), ec);
  if (ec) return false;
#endif
  return true;
}

// A control hook that gives the socket a queue of connections whose opening handshake may
// carry data (TCP Fast Open); failing to set it fails the listen.
std::function<Status(int fd)> FastOpen(int queue);

// Listens at addr (port 0 picks one; "[::]" takes IPv4 too unless v6Only).
Result<std::unique_ptr<TcpListener>> ListenTcp(AddrPort addr, const ListenOptions& opts = {});

// Listens at a "host:port" text on network "tcp", "tcp4" or "tcp6": an empty host is every
// address (IPv4 and IPv6 for "tcp"), "localhost" the loopback address; other hosts must be IP
// literals. The label defaults to "<network> <address>"; "tcp6" is IPv6 only.
Result<std::unique_ptr<TcpListener>> Listen(std::string_view network, std::string_view address,
                                            ListenOptions opts = {});

// One port served by a listening socket per io thread (an SO_REUSEPORT group on Linux): the
// kernel deals the connections out over the members, and each member's connections are served
// on its own thread, so that a connection never waits for a hand-off to another thread. Where
// the platform has no such groups, the one member is a plain listener.
class TcpListenerGroup {
 public:
  virtual ~TcpListenerGroup() = default;
  // Each is accepted from on its own executor (GetExecutor()): a connection reaches only the
  // member the kernel gave it to.
  virtual const std::vector<std::shared_ptr<TcpListener>>& Members() const = 0;
  virtual AddrPort LocalAddr() const = 0;
  // Closes every member; any thread, idempotent. The destructor closes too.
  virtual Status Close() = 0;
};
// As ListenTcp and Listen, with the same errors: a port another socket holds (another program,
// another group of this one) fails with "bind: address already in use", never shared. Only a
// program of the same user that itself asks for SO_REUSEPORT at that port could join.
Result<std::unique_ptr<TcpListenerGroup>> ListenTcpGroup(AddrPort addr, const ListenOptions& opts = {});
Result<std::unique_ptr<TcpListenerGroup>> ListenGroup(std::string_view network, std::string_view address,
                                                      ListenOptions opts = {});

// One datagram read with ReadMsgFrom: its length, its sender, and the destination it was first
// sent to when the socket asked for it (IP_RECVORIGDSTADDR, IPV6_RECVORIGDSTADDR).
struct Datagram {
  size_t n = 0;
  AddrPort from;
  std::optional<AddrPort> to;
};

// A PacketConn over a UDP socket, usable from any thread like TcpConn.
class UdpConn : public PacketConn {
 public:
  static std::shared_ptr<UdpConn> Make(boost::asio::ip::udp::socket s);
  virtual boost::asio::ip::udp::socket& Socket() = 0;
  // ReadFrom with the datagram's original destination.
  virtual Task<Result<Datagram>> ReadMsgFrom(std::span<uint8_t> buf) = 0;
  // A read or write made by call (recvmmsg(2), sendmmsg(2) with their control messages): as
  // TcpConn's ReadWith and WriteWith, except that a call returning 0 completes with 0.
  virtual Task<Result<size_t>> ReadWith(SocketCall call) = 0;
  virtual Task<Result<size_t>> WriteWith(SocketCall call) = 0;
  // call made once, at once, under the socket's lock (so never on a closed socket) and never
  // waiting: nothing when it would block, ErrClosed once closed, the call's error otherwise.
  virtual Result<std::optional<size_t>> TryWith(SocketCall call) = 0;
};
// Binds a UDP socket at addr (port 0 picks one); opts.control runs before the bind.
Result<std::shared_ptr<UdpConn>> ListenUdp(AddrPort addr, const ListenOptions& opts = {});

// Opens a UDP socket on the calling task's strand (task::StrandFor), connects it to peer and
// returns it as a stream of datagrams from that peer alone (NewBindPacketConn, PeerOnly); no
// socket options are set. Connecting a UDP socket only records the peer, it never waits.
Task<Result<ConnPtr>> DialUdp(task::Context ctx, AddrPort peer);

}  // namespace core::common::net
