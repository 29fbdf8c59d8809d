/*
 * Runs a Snell server on loopback for client tests, as coroutines of the project's task runtime.
 * acceptLoop spawns a serve coroutine per connection, which reads requests through the encrypted
 * connection and either relays to a TCP target or leaves the connection to udpSession. They share
 * State by shared pointer, so a session may outlive the server object: the destructor waits for
 * the accept loop alone. Commands and payload sizes are kept under a mutex for the test to read.
 */
#include "testing/snell_server.hpp"

#include <array>
#include <cstring>

#include "core/common/task/event.hpp"
#include "core/common/task/runtime.hpp"
#include "core/transport/shadowsocks/shadowaead/shadowaead.hpp"
#include "core/transport/snell/snell.hpp"

// g++ 12 wrongly reports Asio's coroutine frame allocator as mismatched in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace testing_support {

namespace net = core::common::net;
namespace task = core::common::task;
namespace snell = core::transport::snell;
namespace shadowaead = core::transport::shadowsocks::shadowaead;
using core::Result;
using core::Status;
using task::Task;

// psk, version, accepted and listener are set before acceptLoop starts; mu guards the two lists
// that sessions fill.
struct SnellServer::State {
  std::string psk;
  int version;
  std::unique_ptr<net::TcpListener> listener;
  std::shared_ptr<std::atomic<int>> accepted;
  mutable std::mutex mu;
  std::vector<uint8_t> commands;
  std::vector<size_t> udpPayloads;
  task::Event stopped;
};

namespace {

using StatePtr = std::shared_ptr<SnellServer::State>;

// Takes b by value, so the bytes live in this coroutine's frame while the write is suspended.
Task<Status> writeBytes(net::ConnPtr c, std::vector<uint8_t> b) {
  auto w = co_await c->Write(b);
  if (!w) co_return core::Fail(w.error());
  co_return Status{};
}

// Copies the target's bytes to the client until the target ends.
Task<void> targetToClient(net::ConnPtr target, net::ConnPtr client, task::Event done) {
  std::array<uint8_t, 8192> buf;
  for (;;) {
    auto n = co_await target->Read(buf);
    if (!n) break;
    if (!co_await client->Write(std::span(buf).first(*n))) break;
  }
  // Both ways out of the loop come here, as serve waits for this event before it goes on.
  done.Set();
}

// One UDP session: every packet goes back as if its destination had answered.
Task<void> udpSession(StatePtr st, net::ConnPtr c) {
  std::vector<uint8_t> tunnel{snell::CommandTunnel};
  auto ok = co_await writeBytes(c, std::move(tunnel));
  if (!ok) co_return;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    // Relies on serve's SetChunkPerRead(true), so that one read is one packet. The two bytes
    // needed are the command and the name's length.
    if (*n < 2 || buf[0] != 0x01) co_return;
    std::span<const uint8_t> p(buf.data() + 1, *n - 1);
    std::vector<uint8_t> reply;
    if (p[0] != 0) co_return;  // names are not resolved here
    const size_t ipLen = p[1] == 0x04 ? 4 : 16;
    // For IPv4 the header in p is 2 + 4 + 2 = 8 bytes, and the payload, which may be empty, starts
    // at p[8].
    if (p.size() < 2 + ipLen + 2) co_return;
    // The reply leaves out the command and name length: for IPv4 it is 1 + 4 + 2 = 7 bytes and
    // then the payload.
    reply.push_back(p[1]);
    reply.insert(reply.end(), p.begin() + 2, p.begin() + 2 + ipLen + 2);
    const auto payload = p.subspan(2 + ipLen + 2);
    {
      std::lock_guard l(st->mu);
      st->udpPayloads.push_back(payload.size());
    }
    reply.insert(reply.end(), payload.begin(), payload.end());
    if (!co_await writeBytes(c, std::move(reply))) co_return;
  }
}

// One connection can carry several TCP sessions, one per turn of this loop; a failed read or
// unknown header version ends it.
Task<void> serve(StatePtr st, net::ConnPtr raw) {
  auto c = shadowaead::NewConn(raw, snell::NewSnellCipher(st->psk, st->version));
  for (;;) {
    std::array<uint8_t, 3> head;
    auto got = co_await net::ReadFull(*c, head);
    if (!got || head[0] != snell::kHeaderVersion) break;
    {
      std::lock_guard l(st->mu);
      st->commands.push_back(head[1]);
    }
    auto skipped = co_await net::Discard(*c, head[2]);  // the client id
    if (!skipped) break;
    if (head[1] == snell::CommandUDP) {
      c->SetChunkPerRead(true);
      co_await udpSession(st, c);
      break;
    }
    std::array<uint8_t, 1> hostLen;
    if (!co_await net::ReadFull(*c, hostLen)) break;
    std::string host(hostLen[0], '\0');
    std::array<uint8_t, 2> port;
    if (!co_await net::ReadFull(*c, {reinterpret_cast<uint8_t*>(host.data()), host.size()})) break;
    if (!co_await net::ReadFull(*c, port)) break;
    const bool reuse = head[1] == snell::CommandConnectV2;
    net::ConnPtr target;
    // This name gets an error reply instead of a dial. target stays null, yet the session still
    // runs to its end below, so the connection can be used again.
    if (host == "blocked.test") {
      const std::string msg = "blocked by policy";
      std::vector<uint8_t> reply{snell::CommandError, 7, static_cast<uint8_t>(msg.size())};
      reply.insert(reply.end(), msg.begin(), msg.end());
      if (!co_await writeBytes(c, std::move(reply))) break;
    } else {
      // Only literal addresses are dialled; another name ends the connection without a reply.
      auto ip = net::ParseIP(host);
      if (!ip) break;
      // The port is big-endian: 0x01 0xbb gives 443.
      net::AddrPort to{*ip, static_cast<uint16_t>(port[0] << 8 | port[1])};
      auto t = co_await net::DialTcp(task::Context::Background(), to);
      if (!t) break;
      target = *t;
      std::vector<uint8_t> tunnel{snell::CommandTunnel};
      // Sent before targetToClient starts, so the reply byte comes ahead of the target's data.
      auto ok = co_await writeBytes(c, std::move(tunnel));
      if (!ok) break;
    }
    task::Event done;
    if (target)
      task::Spawn(c->GetExecutor(), targetToClient(target, c, done), "snell test target");
    else
      done.Set();
    // Client to target until the client ends its session (an empty chunk) or goes away.
    bool sessionEnded = false;
    std::array<uint8_t, 8192> buf;
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) {
        // Only the empty chunk is a proper end; after other errors the connection is not used
        // again.
        sessionEnded = n.error() == shadowaead::ErrZeroChunk;
        break;
      }
      // A refused session's data is read and thrown away, which keeps the stream in step for the
      // next request.
      if (!target) continue;
      auto w = co_await target->Write(std::span(buf).first(*n));
      if (!w) break;
    }
    // Closing the target ends the copy back to the client. Waiting for done then keeps its data
    // from following the empty chunk that ends the session.
    if (target) (void)target->Close();
    (void)co_await done.Wait();
    if (!sessionEnded || !reuse) break;
    if (!co_await c->Write({})) break;  // this session is over on our side too
  }
  (void)c->Close();
}

Task<void> acceptLoop(StatePtr st) {
  for (;;) {
    auto c = co_await st->listener->Accept();
    if (!c) {
      // Other accept errors concern a single connection, so the loop goes on.
      if (c.error() == core::common::errors::ErrClosed) break;
      continue;
    }
    st->accepted->fetch_add(1);
    task::Spawn((*c)->GetExecutor(), serve(st, *c), "snell test session");
  }
  st->stopped.Set();
}

}  // namespace

SnellServer::SnellServer(std::string psk, int version)
    : state_(std::make_shared<State>()), accepted_(std::make_shared<std::atomic<int>>(0)) {
  state_->psk = std::move(psk);
  state_->version = version;
  state_->accepted = accepted_;
  auto l = net::ListenTcp({boost::asio::ip::address_v4::loopback(), 0});
  // port_ stays 0 and no loop starts; the destructor sees the null listener and does not wait.
  if (!l) return;
  state_->listener = std::move(*l);
  port_ = state_->listener->LocalAddr().port;
  task::Spawn(acceptLoop(state_), "snell test server");
}

SnellServer::~SnellServer() {
  if (!state_->listener) return;
  (void)state_->listener->Close();
  // Closing the listener makes Accept fail with ErrClosed, which lets acceptLoop set this event.
  state_->stopped.WaitBlocking();
}

std::vector<uint8_t> SnellServer::Commands() const {
  std::lock_guard l(state_->mu);
  return state_->commands;
}

std::vector<size_t> SnellServer::UDPPayloads() const {
  std::lock_guard l(state_->mu);
  return state_->udpPayloads;
}

}  // namespace testing_support
