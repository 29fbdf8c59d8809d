// The HTTP proxy listener: CONNECT tunnels, protocol upgrades (WebSocket and the like) and
// plain requests in absolute form, every outgoing connection carried by the tunnel, with
// optional Basic authentication against the configured users.
//
//   auto l = Listener::New("127.0.0.1:7890", tunnel::TCPIn(), {});
//   co_await HandleConn(bufferedConn, tunnel::TCPIn(), cache, additions);   // the mixed port
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/adapter/inbound/inbound.hpp"
#include "core/common/cache/cache.hpp"
#include "core/component/auth/auth.hpp"
#include "core/common/net/bufferedconn.hpp"
#include "core/common/net/tcp.hpp"
#include "core/constant/listener.hpp"
#include "core/listener/base.hpp"

namespace core::listener::http {

namespace net = common::net;
using adapter::inbound::Additions;
using common::task::Task;

// Verdicts on "Proxy-Authorization" credentials, by their text: 30 seconds each, at most
// authCacheSize of them (the oldest go first).
// The verdicts stand for the user list they were made under: a new list empties the cache.
struct AuthCache {
  std::unique_ptr<common::cache::LruCache<std::string, bool>> verdicts;
  std::mutex mu;
  std::weak_ptr<const component::auth::Authenticator> filledFor;
};
using AuthCachePtr = std::shared_ptr<AuthCache>;
inline constexpr int64_t authCacheSize = 4096;
AuthCachePtr NewAuthCache();

// The longest request or response head read.
inline constexpr size_t maxHeadSize = 64 * 1024;

class Listener final : public PortListener {
 public:
  // authenticate false: requests are served without the credential check.
  static Result<std::shared_ptr<Listener>> New(std::string addr, constant::TCPQueue in, Additions additions,
                                               bool authenticate = true);
};

// Serves one client connection until it ends or is handed to the tunnel. cache null: trusted.
Task<void> HandleConn(net::BufferedConnPtr conn, constant::TCPQueue in, AuthCachePtr cache, Additions additions);

}  // namespace core::listener::http
