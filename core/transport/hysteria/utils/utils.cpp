/*
 * Splits a target into host and checked port, and supplies pseudo-random numbers from one shared
 * generator.
 */
#include "core/transport/hysteria/utils/utils.hpp"

#include <charconv>
#include <mutex>
#include <random>

#include "core/common/format/format.hpp"

namespace core::transport::hysteria::utils {

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const std::string& p = hp->second;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // Requiring the parse to reach the end rejects "80x"; "65536" parses but exceeds the range.
  if (p.empty() || ec != std::errc{} || end != p.data() + p.size() || v > 65535) {
    return Fail(common::format::Errorf("invalid port %q", p));
  }
  return std::pair{hp->first, static_cast<uint16_t>(v)};
}

uint64_t RandomUint64() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // Drawing a number changes the generator's state, so concurrent callers take turns.
  std::lock_guard l(mu);
  return gen();
}

}  // namespace core::transport::hysteria::utils
