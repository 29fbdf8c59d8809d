// A small HTTP/1.1 server inside another network namespace, for tests and benchmarks whose
// traffic must cross a link to reach it: GET /bytes/N answers N bytes, any other path a short
// text naming the port. Every reply closes its connection. Beside it, when given an address, a
// UDP echo on port 7 of that address that sends each datagram back to where it came from.
//
//   testing_support::InnerNetns peer;            // with an address routed to it
//   testing_support::NetnsHttpServer web(peer, {8080, 8081});
//   curl http://203.0.113.5:8080/bytes/1000000
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/netns.hpp"

namespace testing_support {

class NetnsHttpServer {
 public:
  // Listens on 0.0.0.0 at each port inside ns; Ready() once all of them accept.
  NetnsHttpServer(const InnerNetns& ns, std::vector<uint16_t> ports, const std::string& udpEcho = "");
  ~NetnsHttpServer();
  NetnsHttpServer(const NetnsHttpServer&) = delete;
  NetnsHttpServer& operator=(const NetnsHttpServer&) = delete;
  bool Ready() const { return ready_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  bool ready_ = false;
};

}  // namespace testing_support
