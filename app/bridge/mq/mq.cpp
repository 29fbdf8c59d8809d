/*
 * Keeps all messages in one guarded string; a drain swaps it out whole and cuts it into lines for
 * the printer.
 */
#include "app/bridge/mq/mq.hpp"

#include <mutex>

namespace tray::app::bridge::mq {

namespace {

std::mutex mu;
std::string queued;  // guarded by mu

}  // namespace

void detail::append(std::string message) {
  std::lock_guard l(mu);
  queued += message;
}

void PrintMsg(const Printer& printer) {
  std::string taken;
  {
    std::lock_guard l(mu);
    // The printer then runs without the lock, so it may queue messages itself; they wait for the
    // next drain.
    taken.swap(queued);
  }
  std::string_view rest(taken);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The body runs at least once, so an empty line still reaches the printer.
    do {
      printer(line.substr(0, kLineLimit));
      line.remove_prefix(std::min(line.size(), kLineLimit));
    } while (!line.empty());
  }
}

}  // namespace tray::app::bridge::mq
