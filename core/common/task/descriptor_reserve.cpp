#include "core/common/task/descriptor_reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/post.hpp>
#if defined(BOOST_ASIO_HAS_EPOLL) && defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
#include <boost/asio/posix/stream_descriptor.hpp>
#define VORLA_DESCRIPTOR_RESERVE 1
#endif

namespace core::common::task {

size_t ReserveDescriptors(const Executor& ex, size_t n) {
#ifdef VORLA_DESCRIPTOR_RESERVE
  // epoll cannot watch /dev/null, so the reactor takes that one descriptor any number of times
  // and only makes a state for it each time (its failed registration is the only system call).
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<asio::posix::stream_descriptor> held;
  held.reserve(n);
  boost::system::error_code ec;
  for (size_t i = 0; i < n; ++i) {
    held.emplace_back(ex);
    held.back().assign(fd, ec);
    if (ec) {
      held.pop_back();
      break;
    }
  }
  const size_t made = held.size();
  // Released, not closed: the states go to the reactor's free list and the descriptor stays ours.
  for (auto& d : held) (void)d.release();
  held.clear();
  ::close(fd);
  return made;
#else
  (void)ex;
  (void)n;
  return 0;
#endif
}

void ReserveDescriptorsOnEveryThread(size_t n) {
  auto& rt = Runtime::Get();
  for (size_t i = 0; i < rt.Threads(); ++i) {
    Executor ex = rt.ThreadExecutor(i);
    asio::post(ex, [ex, n] { (void)ReserveDescriptors(ex, n); });
  }
}

}  // namespace core::common::task
