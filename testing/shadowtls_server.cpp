#include "testing/shadowtls_server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/common/crypto/hash.hpp"

namespace testing_support {

struct ShadowTLSServer::State {
  int version;
  std::string password;
  uint16_t camouflage, data;
  int listenFd = -1;
  std::mutex mu;
  std::vector<int> switches;
  std::vector<std::thread> workers;
};

namespace {

bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One TLS record: header and body.
bool readRecord(int fd, std::vector<uint8_t>& rec) {
  rec.resize(5);
  if (!readFull(fd, rec.data(), 5)) return false;
  const size_t n = size_t{rec[3]} << 8 | rec[4];
  rec.resize(5 + n);
  return readFull(fd, rec.data() + 5, n);
}

// Both directions after the switch: client records (v2) or raw bytes (v1) to the data server,
// its bytes back the same way.
void relayData(int version, int cfd, int dfd) {
  std::thread back([=] {
    std::vector<uint8_t> buf(16384 + 5);
    for (;;) {
      ssize_t n = ::read(dfd, buf.data() + 5, 16384);
      if (n <= 0) break;
      if (version == 1) {
        if (!writeFull(cfd, buf.data() + 5, static_cast<size_t>(n))) break;
        continue;
      }
      buf[0] = 0x17;
      buf[1] = 0x03;
      buf[2] = 0x03;
      buf[3] = static_cast<uint8_t>(n >> 8);
      buf[4] = static_cast<uint8_t>(n);
      if (!writeFull(cfd, buf.data(), 5 + static_cast<size_t>(n))) break;
    }
    ::shutdown(cfd, SHUT_RDWR);
  });
  std::vector<uint8_t> rec(65536);
  for (;;) {
    if (version == 1) {
      ssize_t n = ::read(cfd, rec.data(), rec.size());
      if (n <= 0 || !writeFull(dfd, rec.data(), static_cast<size_t>(n))) break;
      continue;
    }
    if (!readRecord(cfd, rec) || rec[0] != 0x17) break;
    if (!writeFull(dfd, rec.data() + 5, rec.size() - 5)) break;
  }
  ::shutdown(dfd, SHUT_RDWR);
  back.join();
}

void serve(std::shared_ptr<ShadowTLSServer::State> st, int cfd) {
  int xfd = connectTo(st->camouflage);
  if (xfd < 0) {
    ::close(cfd);
    return;
  }
  std::mutex mu;
  std::string relayed;    // every byte sent from the camouflage server to the client
  bool switched = false;
  int pairsDone = 0;      // version 1: sides that sent change-cipher-spec then a handshake record
  // Camouflage server to client.
  std::thread fromX([&] {
    std::vector<uint8_t> rec;
    bool sawCCS = false;
    while (readRecord(xfd, rec)) {
      std::lock_guard l(mu);
      if (switched) break;
      if (st->version == 1) {
        if (rec[0] == 0x14) sawCCS = true;
        else if (rec[0] == 0x16 && sawCCS) {
          sawCCS = false;
          if (++pairsDone == 2) switched = true;  // before the client can answer this record
        }
      }
      relayed.append(rec.begin(), rec.end());
      if (!writeFull(cfd, rec.data(), rec.size())) break;
      if (switched) break;
    }
  });
  std::vector<uint8_t> rec;
  int appRecords = 0;
  bool ok = false;
  std::vector<uint8_t> first;  // version 2: the data of the tagged record
  bool sawCCS = false;
  for (;;) {
    {
      std::lock_guard l(mu);
      if (switched) {
        ok = true;
        break;
      }
    }
    // Wait until the client sends, checking for the switch meanwhile: with version 1 the
    // client's next bytes after the switch are data, not a record.
    pollfd p{cfd, POLLIN, 0};
    if (::poll(&p, 1, 20) == 0) continue;
    {
      std::lock_guard l(mu);
      if (switched) {
        ok = true;
        break;
      }
    }
    if (!readRecord(cfd, rec)) break;
    if (st->version == 1) {
      std::lock_guard l(mu);
      if (rec[0] == 0x14) sawCCS = true;
      else if (rec[0] == 0x16 && sawCCS) {
        sawCCS = false;
        if (++pairsDone == 2) switched = true;
      }
    } else if (rec[0] == 0x17 && appRecords < 3) {
      ++appRecords;
      std::lock_guard l(mu);
      const auto mac = core::common::crypto::HMACSHA1(
          {reinterpret_cast<const uint8_t*>(st->password.data()), st->password.size()},
          {reinterpret_cast<const uint8_t*>(relayed.data()), relayed.size()});
      if (rec.size() >= 13 && std::memcmp(rec.data() + 5, mac.data(), 8) == 0) {
        switched = true;
        first.assign(rec.begin() + 13, rec.end());
        continue;
      }
    }
    if (!writeFull(xfd, rec.data(), rec.size())) break;
  }
  ::shutdown(xfd, SHUT_RDWR);
  fromX.join();
  ::close(xfd);
  if (ok) {
    {
      std::lock_guard l(st->mu);
      st->switches.push_back(st->version == 2 ? appRecords : 0);
    }
    int dfd = connectTo(st->data);
    if (dfd >= 0 && writeFull(dfd, first.data(), first.size())) relayData(st->version, cfd, dfd);
    if (dfd >= 0) ::close(dfd);
  }
  ::close(cfd);
}

}  // namespace

ShadowTLSServer::ShadowTLSServer(int version, std::string password, uint16_t camouflagePort, uint16_t dataPort)
    : state_(std::make_shared<State>()) {
  state_->version = version;
  state_->password = std::move(password);
  state_->camouflage = camouflagePort;
  state_->data = dataPort;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  state_->listenFd = fd;
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([st = state_] {
    for (;;) {
      int c = ::accept(st->listenFd, nullptr, nullptr);
      if (c < 0) break;
      std::lock_guard l(st->mu);
      st->workers.emplace_back(serve, st, c);
    }
  });
}

ShadowTLSServer::~ShadowTLSServer() {
  if (state_->listenFd < 0) return;
  ::shutdown(state_->listenFd, SHUT_RDWR);
  accept_.join();
  ::close(state_->listenFd);
  std::vector<std::thread> workers;
  {
    std::lock_guard l(state_->mu);
    workers.swap(state_->workers);
  }
  for (auto& w : workers) w.join();
}

std::vector<int> ShadowTLSServer::Switches() const {
  std::lock_guard l(state_->mu);
  return state_->switches;
}

}  // namespace testing_support
