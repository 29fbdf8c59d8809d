#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "core/common/format/format.hpp"
#include "core/component/dialer/bind.hpp"

namespace core::component::dialer {

namespace net = common::net;
namespace errors = common::errors;

namespace {

Error errnoError(int err) { return errors::FromErrorCode(std::error_code(err, std::system_category())); }

// The remote or local address a hook was given, when it names one.
std::optional<net::IP> hookAddress(std::string_view address) {
  auto ap = net::ParseAddrPort(address);
  if (!ap) return std::nullopt;
  return ap->addr;
}

}  // namespace

Control bindControl(const iface::Interface& ifc) {
  return [name = ifc.Name](Context, std::string_view, std::string_view address, int fd) -> Status {
    // Traffic to loopback, link-local or multicast addresses never leaves through the chosen
    // interface; binding such a socket would only break it.
    if (auto ip = hookAddress(address); ip && !isGlobalUnicast(*ip)) return {};
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())) != 0) {
      return Fail(Errorf("bind to interface %s: %w", name, errnoError(errno)));
    }
    return {};
  };
}

void addrReuseToListenConfig(ListenConfig& lc) {
  addControlToListenConfig(lc, [](Context, std::string_view, std::string_view, int fd) -> Status {
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return {};
  });
}

namespace {

Control markControl(int32_t mark) {
  return [mark](Context, std::string_view, std::string_view, int fd) -> Status {
    const int value = mark;
    // Setting a mark needs CAP_NET_ADMIN; without it the socket goes out unmarked.
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) printMarkWarn();
    return {};
  };
}

}  // namespace

void bindMarkToDialer(int32_t mark, StreamDialer& d, std::string_view, const net::IP&) {
  addControlToDialer(d, markControl(mark));
}

void bindMarkToListenConfig(int32_t mark, ListenConfig& lc, std::string_view, std::string_view) {
  addControlToListenConfig(lc, markControl(mark));
}

}  // namespace core::component::dialer
