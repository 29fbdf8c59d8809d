#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/net/tcp.hpp"
#include "core/common/net/upstream.hpp"
#include "core/transport/quic/endpoint.hpp"

namespace core::transport::quic {
namespace {

using common::task::RunSync;
using namespace std::chrono_literals;

net::AddrPort loopback0() { return {net::IP(boost::asio::ip::address_v4::loopback()), 0}; }

std::shared_ptr<net::UdpConn> udp() {
  auto s = net::ListenUdp(loopback0());
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : nullptr;
}

net::AddrPort addrOf(const net::PacketConnPtr& pc) { return *pc->LocalAddr().ip; }

// Datagrams of a fixed size, so that runs of them go as one segmented send.
std::string datagram(int caller, int seq) {
  std::string d = Sprintf("%d %d ", caller, seq);
  d.resize(96, '.');
  return d;
}

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads n datagrams (or what comes within the deadline).
std::vector<std::string> readSome(const std::shared_ptr<net::UdpConn>& r, size_t n) {
  std::vector<std::string> got;
  (void)r->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::vector<uint8_t> buf(2048);
  while (got.size() < n) {
    auto m = RunSync(r->ReadFrom(buf));
    if (!m) break;
    got.emplace_back(reinterpret_cast<const char*>(buf.data()), m->first);
  }
  return got;
}

// Callers on several threads at once queue (single datagrams and runs) and write out; one of
// them writes at a time and takes up what the others queued meanwhile. Every datagram must
// arrive, and each caller's in the order it queued them.
TEST(QuicSender, CallersAtOnceKeepTheirOrderAndLoseNothing) {
  auto r = udp();
  auto s = udp();
  ASSERT_TRUE(r && s);
  auto sender = std::make_shared<Sender>(s, true);
  const auto to = addrOf(r);
  constexpr int kCallers = 4, kEach = 60;
  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach;) {
        if (i % 3 == 0) {
          // A run of up to three equal datagrams, queued whole.
          SendRun run(*sender, to);
          for (int k = 0; k < 3 && i < kEach; ++k, ++i) run.Add(bytes(datagram(c, i)));
          run.Flush();
        } else {
          sender->Enqueue(bytes(datagram(c, i)), 96, to);
          ++i;
        }
        if (i % 2 == 0) sender->SendQueued();
      }
      sender->SendQueued();
    });
  }
  for (auto& t : threads) t.join();
  auto got = readSome(r, kCallers * kEach);
  ASSERT_EQ(got.size(), size_t{kCallers * kEach});
  std::map<int, int> next;
  for (const auto& d : got) {
    int caller = -1, seq = -1;
    ASSERT_EQ(std::sscanf(d.c_str(), "%d %d", &caller, &seq), 2) << d;
    EXPECT_EQ(seq, next[caller]) << "caller " << caller;
    next[caller] = seq + 1;
  }
}

// Datagrams queued by a connection that had not written them out yet when the socket was to
// close still go, before it closes.
TEST(QuicSender, CloseWhenDrainedWritesWhatIsQueuedFirst) {
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "kit socket" : "other packet connection");
    auto r = udp();
    auto s = udp();
    ASSERT_TRUE(r && s);
    // A wrapper is not the kit's socket: its datagrams go one at a time through the task.
    net::PacketConnPtr pc = s;
    if (!batched) pc = std::make_shared<net::PacketConnWrapper>(s);
    auto sender = std::make_shared<Sender>(pc, true);
    for (int i = 0; i < 3; ++i) sender->Enqueue(bytes(datagram(0, i)), 96, addrOf(r));
    sender->CloseWhenDrained();
    auto got = readSome(r, 3);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], datagram(0, i));
    // Then the socket is closed (by the task, a moment later).
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
      closed = !RunSync(s->WriteTo(bytes("x"), addrOf(r)));
      if (!closed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed);
    // Nothing is queued once it is closing.
    sender->Enqueue(bytes(datagram(0, 9)), 96, addrOf(r));
    sender->SendQueued();
  }
}

}  // namespace
}  // namespace core::transport::quic
