/*
 * Keeps one controller address and secret for the whole process behind a mutex: SetController
 * takes the address apart and stores the pieces, and the readers hand out copies. In the host:port
 * and bracketed forms, a blank host becomes the loopback address and a wildcard one leaves the
 * stored host as it was.
 */
#include "constant/controller.hpp"

#include <arpa/inet.h>

#include <mutex>
#include <vector>

namespace tray::constant {

namespace {

std::mutex mu;
ControllerState state;  // guarded by mu

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool unspecifiedV4(std::string_view host) {
  in_addr a{};
  const std::string h(host);
  // inet_pton returns 1 only for a complete dotted address, so a name such as localhost is never
  // taken for the wildcard.
  return ::inet_pton(AF_INET, h.c_str(), &a) == 1 && a.s_addr == 0;
}

bool unspecifiedV6(std::string_view host) {
  in6_addr a{};
  const std::string h(host);
  if (::inet_pton(AF_INET6, h.c_str(), &a) != 1) return false;
  for (unsigned char b : a.s6_addr) {
    if (b != 0) return false;
  }
  return true;
}

// The parts are views into s, and there is at least one: "a::b" gives a, an empty part and b.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

ControllerState Controller() {
  std::lock_guard l(mu);
  return state;
}
// Each of these takes its own snapshot. A host and port that must belong together come from one
// Controller() call.
std::string ControllerHost() { return Controller().Host; }
std::string ControllerPort() { return Controller().Port; }
std::string ControllerSecret() { return Controller().Secret; }

void SetController(std::string_view address, std::string_view secret) {
  std::lock_guard l(mu);
  state.Secret = std::string(secret);
  // An IPv6 host is written in brackets because its own colons would split it.
  if (const std::string_view t = trim(address); t.starts_with('[')) {
    if (const size_t close = t.find(']'); close != std::string_view::npos) {
      const std::string_view host = t.substr(1, close - 1);
      // For "[::1]:9094", close is 4, host is ::1 and rest is :9094.
      const std::string_view rest = t.substr(close + 1);
      if (!unspecifiedV6(host) && !host.empty()) state.Host = std::string(host);
      if (host.empty()) state.Host = "127.0.0.1";
      state.Port = rest.starts_with(':') ? std::string(split(rest.substr(1), ':')[0]) : "9090";
      return;
    }
  }
  const auto parts = split(address, ':');
  if (parts.size() == 1) {
    state.Host = std::string(trim(parts[0]));
    state.Port = "9090";
    return;
  }
  if (trim(parts[0]).empty()) {
    state.Host = "127.0.0.1";
  } else if (!unspecifiedV4(parts[0])) {
    state.Host = std::string(parts[0]);
  }
  // Further parts are dropped: "host:80:extra" gives port 80.
  state.Port = std::string(parts[1]);
}

}  // namespace tray::constant
