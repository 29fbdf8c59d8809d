// Connections per second through the mixed port, from a client's connect to the record on
// the tunnel's queue: a SOCKS5 CONNECT (greeting, request, reply) and an HTTP CONNECT (request
// head, "200 Connection established"). A consumer thread takes each record and closes it, as a
// tunnel that refuses everything would; the client is a plain blocking socket.
//
//   build/listener_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/common/net/bufferedconn.hpp"
#include "core/common/task/channel.hpp"
#include "core/common/task/runtime.hpp"
#include "core/listener/mixed/mixed.hpp"

namespace {

namespace task = core::common::task;
namespace constant = core::constant;

struct port {
  constant::TCPQueue in = std::make_shared<task::Channel<constant::ConnContextPtr>>(200);
  std::shared_ptr<core::listener::mixed::Listener> l;
  std::thread consumer;
  uint16_t number = 0;

  port() {
    l = *core::listener::mixed::Listener::New("127.0.0.1:0", in, {});
    number = l->LocalAddr().port;
    consumer = std::thread([q = in] {
      for (;;) {
        auto c = task::RunSync(q->Receive());
        if (!c) return;
        (void)(*c)->Conn()->Close();
      }
    });
  }
  ~port() {
    (void)l->Close();
    in->Close();
    consumer.join();
  }
};

int dial(uint16_t p) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(p);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readN(int fd, size_t n) {
  char buf[256];
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void BM_Socks5Connect(benchmark::State& state) {
  port p;
  const unsigned char greeting[] = {5, 1, 0};
  const unsigned char request[] = {5, 1, 0, 1, 192, 0, 2, 1, 0, 80};
  for (auto _ : state) {
    int fd = dial(p.number);
    if (fd < 0 || ::write(fd, greeting, sizeof greeting) != sizeof greeting || !readN(fd, 2) ||
        ::write(fd, request, sizeof request) != sizeof request || !readN(fd, 10)) {
      state.SkipWithError("socks5 handshake failed");
      if (fd >= 0) ::close(fd);
      break;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Socks5Connect)->UseRealTime();

void BM_HTTPConnect(benchmark::State& state) {
  port p;
  const std::string request = "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n";
  const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
  for (auto _ : state) {
    int fd = dial(p.number);
    if (fd < 0 || ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !readN(fd, reply.size())) {
      state.SkipWithError("http connect failed");
      if (fd >= 0) ::close(fd);
      break;
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HTTPConnect)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
