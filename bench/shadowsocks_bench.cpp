// Download throughput through Shadowsocks on loopback, one stream: our client and our server
// beside ss-local and ss-server (shadowsocks-libev), same method, same source, in one run.
//
//   build/shadowsocks_bench --benchmark_filter=aes-128-gcm
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/relay.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/task/runtime.hpp"
#include "bench/alloc_counter.hpp"
#include "core/transport/shadowsocks/core/cipher.hpp"
#include "core/transport/shadowsocks/method/method.hpp"
#include "core/transport/shadowsocks/method/service.hpp"
#include "testing/testing.hpp"

namespace {

using namespace core;
using namespace std::chrono_literals;
namespace net = common::net;
namespace ss = transport::shadowsocks::method;
using common::task::Task;

// Source sends exactly this much per connection and both download paths compare their count with
// it, so one lost or extra byte marks the run as failed.
constexpr size_t kBytes = size_t{256} << 20;  // per iteration

// Sends kBytes to every connection, then closes it.
class Source {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // thread starts last, when fd_ and port_ are set; a client that connects before the first accept
  // waits in the listen backlog.
  Source() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connections are served one after another. The close after the last byte matters: it is the
    // end of stream on which the readers stop.
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 16, 'x');
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        size_t sent = 0;
        while (sent < kBytes) {
          // Capping at the remainder keeps the total exact even after partial writes: with 10
          // bytes left, 10 are written, not 65536.
          ssize_t n = write(c, buf.data(), std::min(buf.size(), kBytes - sent));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        close(c);
      }
    });
  }
  // On Linux the shutdown wakes a thread blocked in accept, which then gets a negative result and
  // returns. The join has to happen before thread_ is destroyed, since destroying a joinable
  // std::thread terminates the process.
  ~Source() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// Our server's handler: dials the destination and relays, as the tunnel would.
class relayHandler final : public ss::Handler {
 public:
  // Returning without a relay, when the destination yields no address or the dial fails, shows up
  // at the client as a short download. Otherwise the coroutine stays suspended here until the
  // relay ends.
  Task<void> NewConnection(common::task::Context, net::ConnPtr conn, net::Addr, transport::socks5::Addr dest) override {
    auto to = dest.UDPAddr();
    if (!to) co_return;
    auto remote = co_await net::DialTcp(common::task::Context::Background(), *to);
    if (!remote) co_return;
    co_await net::Relay(conn, *remote);
  }
  void NewPacket(transport::socks5::Addr, std::shared_ptr<constant::UDPPacket> p) override { p->Drop(); }
};

void ours(benchmark::State& state, const char* method) {
  Source source;
  // Methods whose name starts with "2022" take a key of another form. The others share the
  // password that libev passes with -k, so both sides run with the same settings.
  std::string psk = std::string(method).starts_with("2022") ? "AAECAwQFBgcICQoLDA0ODw==" : "bench";
  auto service = *ss::NewService(method, psk, 300s, 30s, std::make_shared<relayHandler>());
  auto listener = std::shared_ptr<net::TcpListener>(std::move(*net::ListenTcp({net::IPv4::loopback(), 0})));
  // The lambdas capture nothing and take everything as parameters: those are copied into the
  // coroutine frame, whereas captures would die with the temporary lambda while the coroutine is
  // still suspended. The loop ends when Accept fails.
  common::task::Spawn([](std::shared_ptr<net::TcpListener> l, ss::ServicePtr s) -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // A task per connection lets the loop go back to Accept while an earlier relay is still
      // running.
      common::task::Spawn([](ss::ServicePtr s, net::ConnPtr c) -> Task<void> {
        (void)co_await s->NewConnection(common::task::Context::Background(), c, c->RemoteAddr());
      }(s, *c));
    }
  }(listener, service));
  auto m = *ss::NewMethod(method, psk);
  auto dest = *transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(source.Port()));
  for (auto _ : state) {
    // Each iteration dials the listener anew and has DialConn wrap the raw connection for dest, so
    // connection set-up is part of the measured time.
    auto got =
        common::task::RunSync([](ss::MethodPtr m, net::AddrPort at, transport::socks5::Addr dest) -> Task<size_t> {
          auto raw = co_await net::DialTcp(common::task::Context::Background(), at);
          if (!raw) co_return 0;
          auto c = co_await m->DialConn(*raw, dest);
          if (!c) co_return 0;
          std::vector<uint8_t> buf(1 << 16);
          size_t total = 0;
          for (;;) {
            auto n = co_await (*c)->Read(buf);
            // End of stream and a read error leave the loop alike; the byte count checked after
            // the run tells a full download from a broken one.
            if (!n) break;
            total += *n;
          }
          (void)(*c)->Close();
          co_return total;
        }(m, listener->LocalAddr(), dest));
    if (got != kBytes) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  (void)listener->Close();
}

// ss-local's SOCKS5 CONNECT to the source, then read to the end.
size_t libevDownload(uint16_t socksPort, uint16_t target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socksPort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). The server
  // answers with two bytes.
  uint8_t hello[] = {5, 1, 0}, reply[10];
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
  if (write(fd, hello, 3) != 3 || read(fd, reply, 2) != 2 || write(fd, req, sizeof req) != sizeof req) return 0;
  size_t got = 0;
  // With an IPv4 address the reply is 4 + 4 + 2 = 10 bytes and may arrive in pieces. It is
  // consumed exactly, so that none of it is counted as payload and no payload is swallowed.
  while (got < 10) {
    ssize_t n = read(fd, reply + got, 10 - got);
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
  }
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

// The data goes from Source through ss-server and ss-local to this process, mirroring the hops of
// ours, but with the two ends in processes of their own.
void libev(benchmark::State& state, const char* method) {
  Source source;
  uint16_t sp = testing_support::FreePort(), lp = testing_support::FreePort();
  testing_support::Peer server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(sp), "-k", "bench", "-m", method});
  testing_support::Peer local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(sp), "-b", "127.0.0.1", "-l",
                               std::to_string(lp), "-k", "bench", "-m", method});
  // Both ports must accept before the timed loop starts, or the first connect would be refused and
  // count as a short download.
  if (!testing_support::WaitForPort(sp) || !testing_support::WaitForPort(lp)) {
    state.SkipWithError("ss-server or ss-local did not start (package shadowsocks-libev)");
    return;
  }
  for (auto _ : state) {
    if (libevDownload(lp, source.Port()) != kBytes) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The framing alone, in memory: seal 16383-byte chunks and open them again, one key per
// direction as on a connection. Reports allocations per chunk (the data path makes none).
void framing(benchmark::State& state, const char* method) {
  auto cipher = transport::shadowsocks::core::PickCipher(method, {}, "bench");
  // The cast to a reference throws std::bad_cast if the method is not an AEAD cipher. The salt
  // size and both key factories come from this type.
  auto& aead = dynamic_cast<const transport::shadowsocks::core::AeadCipher&>(**cipher);
  // Writer and opener get the same salt, so they derive the same key; with different salts the
  // first Open would fail.
  std::vector<uint8_t> salt(aead.SaltSize(), 7);
  transport::shadowsocks::shadowaead::chunkWriter w(std::move(*aead.Cipher_->Encrypter(salt)));
  auto opener = std::move(*aead.Cipher_->Decrypter(salt));
  std::vector<uint8_t> payload(transport::shadowsocks::shadowaead::kMaxPayload, 1);
  std::vector<uint8_t> wire(payload.size() + transport::shadowsocks::shadowaead::chunkWriter::Overhead());
  std::vector<uint8_t> plain(payload.size());
  // The opener's counter starts at zero and lives outside the loop, in step with the one inside w.
  // Each chunk uses two values: the first 0 and 1, the second 2 and 3. Only the first NonceSize()
  // bytes are counted up.
  uint8_t nonce[32] = {};
  int64_t chunks = 0;
  // Taken after the buffers and ciphers exist, so their allocations stay out of the figure.
  const int64_t before = bench::AllocCount();
  for (auto _ : state) {
    size_t n = w.SealChunk(wire.data(), payload);
    benchmark::DoNotOptimize(n);
    // The length block and the payload, each under its own nonce.
    bool ok = opener->Open(plain.data(), nonce, std::span(wire).first(18));
    transport::shadowsocks::shadowaead::increment(std::span(nonce).first(opener->NonceSize()));
    ok = ok && opener->Open(plain.data(), nonce, std::span(wire).subspan(18));
    // The counter advances even when an Open failed. Leaving out either step would make every
    // later chunk fail, because the writer has moved on by two.
    transport::shadowsocks::shadowaead::increment(std::span(nonce).first(opener->NonceSize()));
    if (!ok) state.SkipWithError("open failed");
    ++chunks;
  }
  state.counters["allocs_per_chunk"] = static_cast<double>(bench::AllocCount() - before) / static_cast<double>(chunks);
  // Only payload bytes count, once per chunk, although each is both sealed and opened.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

}  // namespace

// The macro turns its second argument into text for the benchmark's name and never evaluates it as
// a subtraction; the quoted string is what the function receives as method.
BENCHMARK_CAPTURE(framing, aes - 128 - gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(framing, aes - 256 - gcm, "aes-256-gcm");
BENCHMARK_CAPTURE(framing, chacha20 - ietf - poly1305, "chacha20-ietf-poly1305");
// Real time is used because much of the work happens on other threads or processes, which the
// calling thread's CPU time would miss. Three fixed iterations move 768 MiB per run.
BENCHMARK_CAPTURE(ours, aes - 128 - gcm, "aes-128-gcm")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(libev, aes - 128 - gcm, "aes-128-gcm")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(ours, aes - 256 - gcm, "aes-256-gcm")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(libev, aes - 256 - gcm, "aes-256-gcm")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(ours, chacha20 - ietf - poly1305, "chacha20-ietf-poly1305")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(libev, chacha20 - ietf - poly1305, "chacha20-ietf-poly1305")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// This method runs through ours alone, with no libev case beside it.
BENCHMARK_CAPTURE(ours, 2022 - blake3 - aes - 128 - gcm, "2022-blake3-aes-128-gcm")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_MAIN();
