#include "core/common/task/descriptor_reserve.hpp"

#include <dirent.h>
#include <malloc.h>

#include <future>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace core::common::task {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

size_t heapInUse() { return ::mallinfo2().uordblks; }
// Under the address sanitizer the heap is the sanitizer's, and the C library's figures stand
// still: the reserves are still made and used, but their heap is not compared.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapFigures = false;
#else
constexpr bool kHeapFigures = true;
#endif

// Bytes of heap that opening n sockets on ex took (the sockets themselves live in storage
// taken before the count, and are closed after it).
size_t heapForSockets(const Executor& ex, size_t n) {
  std::vector<tcp::socket> socks;
  socks.reserve(n);
  for (size_t i = 0; i < n; ++i) socks.emplace_back(ex);
  const size_t before = heapInUse();
  for (auto& s : socks) s.open(tcp::v4());
  const size_t after = heapInUse();
  socks.clear();
  return after > before ? after - before : 0;
}

constexpr size_t kSockets = 512;

// The states a reserve made are the ones later sockets take: those sockets need no heap of their
// own, while on a context without a reserve each takes a new block. It leaves no descriptor open.
TEST(DescriptorReserve, LaterSocketsTakeTheStatesMadeAhead) {
  {
    asio::io_context bare;
    const size_t took = heapForSockets(bare.get_executor(), kSockets);
    if (kHeapFigures) {
      EXPECT_GT(took, kSockets * 128) << "each socket's reactor state is heap";
    }
  }
  asio::io_context io;
  (void)tcp::socket(io, tcp::v4());  // the reactor's own descriptors are open from here on
  const size_t fds = openDescriptors();
  EXPECT_EQ(ReserveDescriptors(io.get_executor(), kSockets), kSockets);
  EXPECT_EQ(openDescriptors(), fds);
  const size_t took = heapForSockets(io.get_executor(), kSockets);
  if (kHeapFigures) {
    EXPECT_LT(took, kSockets * 48);
  }
  // The free states are there again once those sockets have closed: a second reserve makes none.
  const size_t before = heapInUse();
  EXPECT_EQ(ReserveDescriptors(io.get_executor(), kSockets), kSockets);
  const size_t after = heapInUse();
  if (kHeapFigures) {
    EXPECT_LT(after > before ? after - before : 0, kSockets * 48);
  }
}

// A state taken from the reserve watches its socket like a new one: a connection over two such
// sockets carries its bytes both ways.
TEST(DescriptorReserve, SocketsOnReservedStatesCarryData) {
  asio::io_context io;
  ASSERT_EQ(ReserveDescriptors(io.get_executor(), 8), 8u);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  std::array<char, 5> got{};
  asio::async_read(server, asio::buffer(got), [&](boost::system::error_code ec, size_t) {
    ASSERT_FALSE(ec) << ec.message();
    asio::async_write(server, asio::buffer(got), [](boost::system::error_code ec2, size_t) { ASSERT_FALSE(ec2); });
  });
  std::array<char, 5> back{};
  asio::async_write(client, asio::buffer("hello", 5), [&](boost::system::error_code ec, size_t) {
    ASSERT_FALSE(ec) << ec.message();
    asio::async_read(client, asio::buffer(back), [](boost::system::error_code ec2, size_t) { ASSERT_FALSE(ec2); });
  });
  io.run();
  EXPECT_EQ(std::string(back.data(), back.size()), "hello");
}

// Every io thread makes its own reserve: sockets opened afterwards on any thread's context take
// no heap for their states.
TEST(DescriptorReserve, EveryThreadGetsItsReserve) {
  auto& rt = Runtime::Get();
  ReserveDescriptorsOnEveryThread(kSockets);
  // What is posted after the reserve runs after it, on each thread.
  for (size_t i = 0; i < rt.Threads(); ++i) {
    std::promise<void> done;
    asio::post(rt.ThreadExecutor(i), [&done] { done.set_value(); });
    done.get_future().wait();
  }
  for (size_t i = 0; i < rt.Threads(); ++i) {
    const size_t took = heapForSockets(rt.ThreadExecutor(i), kSockets);
    if (kHeapFigures) {
      EXPECT_LT(took, kSockets * 48) << "thread " << i;
    }
  }
}

}  // namespace
}  // namespace core::common::task
