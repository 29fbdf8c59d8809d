/*
 * Starts the REST controller at most once per process and holds the few values it shares with the
 * rest of the program behind one mutex. Start copies the dashboard path into the router's
 * settings, so SetExternalUIPath has to be called before it. The TLS listener, when named, is
 * served by its own task, while the plain one is served by Start itself, which therefore lasts as
 * long as that server does. The selector hook is looked up at each selection and can be set at any
 * time.
 */
#include "core/hub/route/route.hpp"

#include <mutex>

#include "core/common/task/runtime.hpp"
#include "core/hub/route/server.hpp"
#include "core/log/log.hpp"

namespace core::hub::route {

namespace {

std::mutex stateMu;
bool started = false;              // guarded by stateMu
std::string serverAddr;            // guarded by stateMu
std::string externalUIPath;        // guarded by stateMu
SelectorChangedFunc selectorHook;  // guarded by stateMu

// Its shared pointer keeps the server alive when Start has already returned, for example because
// the plain address could not be bound.
Task<void> serveTLS(std::shared_ptr<Server> server) {
  auto st = co_await server->ServeTLS();
  log::Errorln("External controller tls serve error: %s", st.error());
}

}  // namespace

void SetExternalUIPath(std::string path) {
  std::lock_guard l(stateMu);
  externalUIPath = std::move(path);
}

void SetSelectorChangedHook(SelectorChangedFunc hook) {
  std::lock_guard l(stateMu);
  selectorHook = std::move(hook);
}

// Returns a copy, so the caller runs the hook without holding stateMu and the hook may itself call
// the functions here.
SelectorChangedFunc selectorChangedHook() {
  std::lock_guard l(stateMu);
  return selectorHook;
}

std::string ServerAddr() {
  std::lock_guard l(stateMu);
  return serverAddr;
}

Task<void> Start(std::string addr, std::string tlsAddr, std::string secret, std::string certificate,
                 std::string privateKey, bool debug) {
  RouterSettings settings;
  {
    // The test and the recording are one step: of two concurrent calls only one goes on.
    std::lock_guard l(stateMu);
    if (started) co_return;
    // Nothing resets this, so a later call does not retry an address that failed to bind. The
    // address is recorded before listening is tried, and the lock ends with this block, ahead of
    // the first co_await.
    started = true;
    serverAddr = addr;
    settings.uiPath = externalUIPath;
  }
  settings.secret = std::move(secret);
  settings.debug = debug;
  auto server = std::make_shared<Server>(std::move(settings));

  if (!tlsAddr.empty()) {
    // A TLS failure is only logged, and the plain listener is still tried.
    if (auto st = server->ListenTLS(tlsAddr, certificate, privateKey); !st) {
      log::Errorln("External controller tls listen error: %s", st.error());
    } else {
      log::Infoln("RESTful API tls listening at: %s", server->TLSAddr()->String());
      common::task::Spawn(serveTLS(server), "controller tls server");
    }
  }
  if (auto st = server->Listen(addr); !st) {
    log::Errorln("External controller listen error: %s", st.error());
    co_return;
  }
  log::Infoln("RESTful API listening at: %s", server->Addr()->String());
  auto st = co_await server->Serve();
  log::Errorln("External controller serve error: %s", st.error());
}

}  // namespace core::hub::route
