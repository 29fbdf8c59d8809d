// The zero-copy half of the relay (Linux): one direction between two TCP connections.
#pragma once

#include <functional>
#include <memory>

#include "core/common/net/tcp.hpp"

namespace core::common::net {

// A descriptor of our own for a connection's socket, closed with this object. Should the
// connection be closed from outside while a splice is under way, the socket's number can then
// never be handed to another socket in between. One serves both directions of a relay.
class SpliceFd {
 public:
  // A duplicate of c's socket: non-blocking, since the connection's socket always is and a
  // duplicate shares its status flags.
  static Result<std::shared_ptr<SpliceFd>> Of(const TcpConn& c);
  explicit SpliceFd(int fd) : fd_(fd) {}
  SpliceFd(const SpliceFd&) = delete;
  SpliceFd& operator=(const SpliceFd&) = delete;
  ~SpliceFd();
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Moves bytes from src to dst with splice(2) through a pipe until src's stream ends (success)
// or something fails; in and out are the connections' own descriptors (SpliceFd). Whenever it
// has to wait it does so in the connections' own Read and Write, so their deadlines and a
// Close from anywhere apply as usual. moved, when set, hears of every chunk handed on to dst.
Task<Status> SpliceOneWay(std::shared_ptr<TcpConn> src, std::shared_ptr<SpliceFd> in, std::shared_ptr<TcpConn> dst,
                          std::shared_ptr<SpliceFd> out, std::function<void(size_t)> moved = {});

}  // namespace core::common::net
