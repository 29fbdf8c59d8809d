/*
 * Runs a loopback TCP server that relays a client's TLS handshake to a camouflage port and, when
 * its version's switch rule is met, joins the client to a data port. An accept thread gives each
 * connection a worker running serve, which hands version 3 to serveV3. A worker handles the
 * client's direction itself and starts a second thread for the opposite one. The sockets block, so
 * a thread waiting in a read is woken by a shutdown before it is joined. Results go into the
 * shared State under its mutex, where the test reads them.
 */
#include "testing/shadowtls_server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "core/common/crypto/hash.hpp"

namespace testing_support {

// Shared by the accept thread, the workers and the test's calls. The settings and listenFd are
// written before the accept thread starts and only read afterwards, so they need no lock; logs,
// switches and workers change under mu.
struct ShadowTLSServer::State {
  int version;
  std::string password;
  V3Options v3;
  std::vector<V3Log> logs;  // guarded by mu
  std::condition_variable logged;
  uint16_t camouflage, data;
  // Stays -1 when the listener could not be set up, which tells the destructor that there is no
  // accept thread to join.
  int listenFd = -1;
  std::mutex mu;
  std::vector<int> switches;
  std::vector<std::thread> workers;
};

namespace {

// Loops because a TCP read may return fewer bytes than asked for. An end or error before n bytes
// gives false, and n == 0 succeeds without a read.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Returns a descriptor that the caller must close, or -1 when nothing accepts on the port.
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
  // The length is big-endian: 0x01 0x2c gives 300, so rec ends up with 305 bytes. Two bytes cannot
  // exceed 65535, which bounds the resize.
  const size_t n = size_t{rec[3]} << 8 | rec[4];
  rec.resize(5 + n);
  return readFull(fd, rec.data() + 5, n);
}

// Both directions after the switch: client records (v2) or raw bytes (v1) to the data server,
// its bytes back the same way.
void relayData(int version, int cfd, int dfd) {
  std::thread back([=] {
    // Five bytes are kept free in front of the data, so that version 2 can put its record header
    // there and send both with one call.
    std::vector<uint8_t> buf(16384 + 5);
    for (;;) {
      ssize_t n = ::read(dfd, buf.data() + 5, 16384);
      if (n <= 0) {
        ::shutdown(cfd, n == 0 ? SHUT_WR : SHUT_RDWR);  // the data server's end is a half-close
        return;
      }
      bool ok = true;
      if (version == 1) {
        ok = writeFull(cfd, buf.data() + 5, static_cast<size_t>(n));
      } else {
        buf[0] = 0x17;
        buf[1] = 0x03;
        buf[2] = 0x03;
        buf[3] = static_cast<uint8_t>(n >> 8);
        buf[4] = static_cast<uint8_t>(n);
        ok = writeFull(cfd, buf.data(), 5 + static_cast<size_t>(n));
      }
      if (!ok) break;
    }
    ::shutdown(cfd, SHUT_RDWR);
  });
  std::vector<uint8_t> rec(65536);
  // The client's end reaches the data server as a half-close; anything else ends both ways.
  int how = SHUT_RDWR;
  for (;;) {
    if (version == 1) {
      ssize_t n = ::read(cfd, rec.data(), rec.size());
      if (n == 0) how = SHUT_WR;
      // n is tested before the cast, since an error's -1 would turn into a huge size.
      if (n <= 0 || !writeFull(dfd, rec.data(), static_cast<size_t>(n))) break;
      continue;
    }
    if (!readRecord(cfd, rec)) {
      how = SHUT_WR;
      break;
    }
    if (rec[0] != 0x17) break;
    if (!writeFull(dfd, rec.data() + 5, rec.size() - 5)) break;
  }
  ::shutdown(dfd, how);
  // After a half-close the data server may still be sending, so this waits for its end; the caller
  // closes both descriptors only after that.
  back.join();
}

// Copies bytes one way until either side ends.
void pump(int from, int to) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0 || !writeFull(to, buf.data(), static_cast<size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// A transparent TCP relay between the client and the camouflage server.
void plainRelay(int cfd, int xfd) {
  // Each direction passes its end on as a half-close, so one side can finish sending and still
  // receive the rest of the answer.
  std::thread back([=] { pump(xfd, cfd); });
  pump(cfd, xfd);
  back.join();
}

using Bytes = std::vector<uint8_t>;

// Takes a by value, so the caller's stream stays as it was. A trial stream can thus be dropped
// when its tag does not match.
Bytes concat(Bytes a, const uint8_t* p, size_t n) {
  a.insert(a.end(), p, p + n);
  return a;
}

// p must have 4 readable bytes; callers check the record's length first. An empty tag matches
// nothing.
bool sameTag(const Bytes& tag, const uint8_t* p) { return tag.size() == 4 && CRYPTO_memcmp(tag.data(), p, 4) == 0; }

// Whether a ServerHello record selects TLS 1.3: its supported_versions extension says 0x0304.
bool selectsTls13(const Bytes& rec) {
  // This is 43, the place of the session ID's length byte. With a 32-byte ID the next steps lead
  // to 76 for the cipher suite and 79 for the length of the extensions.
  size_t at = 5 + 4 + 2 + 32;  // handshake header, legacy version, random
  if (rec.size() < at + 1) return false;
  at += 1 + rec[at];  // session id
  at += 2 + 1;        // cipher suite, compression
  if (rec.size() < at + 2) return false;
  // Cut to the record's real size, so a length field that claims too much cannot lead the loop
  // past the buffer.
  const size_t end = std::min(rec.size(), at + 2 + (size_t{rec[at]} << 8 | rec[at + 1]));
  at += 2;
  while (at + 4 <= end) {
    // An extension is a 2-byte type, a 2-byte length and a body, so an unrelated one is skipped by
    // 4 + len.
    const unsigned type = unsigned{rec[at]} << 8 | rec[at + 1];
    const size_t len = size_t{rec[at + 2]} << 8 | rec[at + 3];
    if (type == 0x002b && len == 2 && at + 6 <= end) return rec[at + 4] == 0x03 && rec[at + 5] == 0x04;
    at += 4 + len;
  }
  return false;
}

// The length field holds 16 bits, so a body must stay below 65536. Two merged data records come to
// at most 2 * (4 + 16380) = 32768.
Bytes record(uint8_t type, const Bytes& body) {
  Bytes r{type, 0x03, 0x03, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// Goes through three stages: check the ClientHello, relay the handshake while looking for the
// client's first tagged record, then relay tagged data. It owns cfd and closes it on every return.
void serveV3(std::shared_ptr<ShadowTLSServer::State> st, int cfd) {
  using Spoil = ShadowTLSServer::V3Options::Spoil;
  const std::string& pw = st->password;
  ShadowTLSServer::V3Log log;
  Bytes hello;
  if (!readRecord(cfd, hello)) {
    ::close(cfd);
    return;
  }
  // The hello's tag: its session ID's last 4 bytes, the HMAC of the hello with them zeroed.
  if (hello.size() >= 76 && hello[0] == 0x16 && hello[5] == 0x01 && hello[43] == 32) {
    Bytes zeroed(hello.begin() + 5, hello.end());
    // The session ID starts at byte 44 of the record, so its tag is at 72 to 75. Without the
    // 5-byte record header that is 67 to 70, which is 39 + 28 onwards.
    std::fill(zeroed.begin() + 39 + 28, zeroed.begin() + 39 + 32, 0);
    log.helloVerified = sameTag(ShadowTLSServer::V3Tag(pw, zeroed), hello.data() + 72);
  }
  int xfd = connectTo(st->camouflage);
  // The hello goes on with its tag in place, as both ends of the TLS handshake must hash the same
  // bytes.
  if (xfd < 0 || !writeFull(xfd, hello.data(), hello.size())) {
    if (xfd >= 0) ::close(xfd);
    ::close(cfd);
    return;
  }
  // Publishes a connection's result and wakes V3Logs. A switchedAt of 0 means no switch, so it
  // adds a log entry but nothing to switches.
  auto finish = [&](ShadowTLSServer::V3Log l) {
    std::lock_guard g(st->mu);
    if (l.switchedAt) st->switches.push_back(l.switchedAt);
    st->logs.push_back(std::move(l));
    st->logged.notify_all();
  };
  if (!log.helloVerified) {
    // Logged before the relay, which may last as long as the client stays; a test waiting in
    // V3Logs need not wait for that.
    finish(log);
    plainRelay(cfd, xfd);
    ::close(xfd);
    ::close(cfd);
    return;
  }

  std::mutex mu;             // guards the fields below and the client side of the socket while relaying
  Bytes sr, mask, srStream;  // srStream: SR, then every masked camouflage body relayed
  bool haveSR = false, engaged = true, switched = false;
  int residue = 0;
  std::thread fromX([&] {
    Bytes rec;
    while (readRecord(xfd, rec)) {
      std::lock_guard l(mu);
      // The first handshake record is taken as the ServerHello. Its random follows 5 + 4 + 2
      // bytes, so it fills 11 to 42; haveSR keeps later records from replacing it.
      if (!haveSR && rec[0] == 0x16 && rec.size() >= 43) {
        sr.assign(rec.begin() + 11, rec.begin() + 43);
        mask = ShadowTLSServer::V3Mask(pw, sr);
        srStream = sr;
        haveSR = true;
        if (st->v3.strict && !selectsTls13(rec)) engaged = false;
      } else if (rec[0] == 0x17 && engaged && haveSR) {
        Bytes masked(rec.begin() + 5, rec.end());
        // The mask has 32 bytes and starts again with each record: byte 32 is combined with
        // mask[0].
        for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask[i % mask.size()];
        srStream.insert(srStream.end(), masked.begin(), masked.end());
        // The tag covers SR and all masked bodies up to this one. Unlike the data streams after
        // the switch, srStream does not take in the tags themselves.
        Bytes body = ShadowTLSServer::V3Tag(pw, srStream);
        body.insert(body.end(), masked.begin(), masked.end());
        rec = record(0x17, body);
        // switched is set under the same mutex, so this counts exactly the masked records handled
        // after the client's first data record.
        if (switched) ++residue;
      }
      if (!writeFull(cfd, rec.data(), rec.size())) break;
    }
  });
  // Client to camouflage server, until the client's first data record.
  Bytes rec, cStream, first;
  int appRecords = 0;
  bool ok = false;
  while (readRecord(cfd, rec)) {
    bool isData = false;
    if (rec[0] == 0x17 && rec.size() >= 9) {
      std::lock_guard l(mu);
      // Counted whether or not the tag matches: if two ordinary application-data records come
      // first, a tagged third one gives switchedAt 3.
      ++appRecords;
      if (engaged && haveSR) {
        Bytes trial = concat(sr, reinterpret_cast<const uint8_t*>("C"), 1);
        trial.insert(trial.end(), rec.begin() + 9, rec.end());
        if (sameTag(ShadowTLSServer::V3Tag(pw, trial), rec.data() + 5)) {
          // The accepted tag joins the stream, so the client's next tag depends on this one as
          // well as on the data.
          cStream = concat(trial, rec.data() + 5, 4);
          first.assign(rec.begin() + 9, rec.end());
          switched = isData = true;
          log.switchedAt = appRecords;
        }
      }
    }
    if (isData) {
      ok = true;
      break;
    }
    if (!writeFull(xfd, rec.data(), rec.size())) break;
  }
  // fromX keeps relaying during this sleep, and what it masks then is counted in residue.
  if (ok && st->v3.switchDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(st->v3.switchDelayMs));
  ::shutdown(xfd, SHUT_RDWR);
  // The shutdown above ends fromX's read. Once it is joined, sr, engaged and residue can be read
  // without the lock.
  fromX.join();
  ::close(xfd);
  log.serverRandom = sr;
  log.engaged = engaged;
  log.residue = residue;
  finish(log);
  int dfd = ok ? connectTo(st->data) : -1;
  // The first record's data was already taken from the socket while looking for the tag, so it
  // must reach the data server before the relay starts.
  if (dfd < 0 || !writeFull(dfd, first.data(), first.size())) {
    if (dfd >= 0) ::close(dfd);
    ::close(cfd);
    return;
  }
  // Data server to client: records tagged with HMAC(SR ‖ "S" ‖ data1 ‖ tag1 ‖ ...).
  std::thread back([&, sStream = concat(sr, reinterpret_cast<const uint8_t*>("S"), 1)]() mutable {
    // 16380 bytes of data and a 4-byte tag make a record body of at most 16384.
    std::vector<uint8_t> buf(16380);
    Bytes held;  // Merge: the first framed record, sent together with the second
    int sent = 0;
    for (;;) {
      ssize_t n = ::read(dfd, buf.data(), buf.size());
      if (n <= 0) {
        ::shutdown(cfd, n == 0 ? SHUT_WR : SHUT_RDWR);  // the data server's end is a half-close
        return;
      }
      sStream.insert(sStream.end(), buf.begin(), buf.begin() + n);
      Bytes body = ShadowTLSServer::V3Tag(pw, sStream);
      // The tag is added after its data, so the next tag covers both.
      sStream.insert(sStream.end(), body.begin(), body.end());
      body.insert(body.end(), buf.begin(), buf.begin() + n);
      ++sent;
      // Done after the tag is computed and after sStream took the true bytes: this record fails
      // the client's check, while the later tags stay correct.
      if (sent == 1 && st->v3.spoil == Spoil::FlipByte) body.back() ^= 0x01;
      if (sent == 1 && st->v3.spoil == Spoil::Merge) {
        // Nothing is sent until a second read brings data; if the data server ends first, the held
        // record is dropped.
        held = body;
        continue;
      }
      if (!held.empty()) {
        held.insert(held.end(), body.begin(), body.end());
        // One header now covers tag1, data1, tag2 and data2, so tag1 no longer fits the whole body
        // that follows it.
        body = std::move(held);
        held.clear();
      }
      Bytes out = record(0x17, body);
      if (!writeFull(cfd, out.data(), out.size())) break;
    }
    ::shutdown(cfd, SHUT_RDWR);
  });
  // Client to data server: every record must carry the next HMAC(SR ‖ "C" ‖ ...) tag. The
  // client's end reaches the data server as a half-close; anything else ends both ways.
  int how = SHUT_RDWR;
  for (;;) {
    if (!readRecord(cfd, rec)) {
      how = SHUT_WR;
      break;
    }
    if (rec[0] != 0x17 || rec.size() < 9) break;
    Bytes trial = concat(cStream, rec.data() + 9, rec.size() - 9);
    if (!sameTag(ShadowTLSServer::V3Tag(pw, trial), rec.data() + 5)) {
      static const uint8_t alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x14};
      writeFull(cfd, alert, sizeof alert);
      break;
    }
    // The stream moves on only after a match, so a record that is missing, repeated or out of
    // order breaks the chain.
    cStream = concat(trial, rec.data() + 5, 4);
    if (!writeFull(dfd, rec.data() + 9, rec.size() - 9)) break;
  }
  ::shutdown(dfd, how);
  // The thread uses this function's locals and both descriptors, so it must end before they go
  // away.
  back.join();
  ::close(dfd);
  ::close(cfd);
}

// Handles versions 1 and 2 itself and owns cfd. Both loops work under mu on switched, relayed and
// pairsDone, as either direction can complete the switch in version 1.
void serve(std::shared_ptr<ShadowTLSServer::State> st, int cfd) {
  if (st->version == 3) {
    serveV3(std::move(st), cfd);
    return;
  }
  int xfd = connectTo(st->camouflage);
  if (xfd < 0) {
    ::close(cfd);
    return;
  }
  std::mutex mu;
  std::string relayed;  // every byte sent from the camouflage server to the client
  bool switched = false;
  int pairsDone = 0;  // version 1: sides that sent change-cipher-spec then a handshake record
  // Camouflage server to client.
  std::thread fromX([&] {
    std::vector<uint8_t> rec;
    bool sawCCS = false;
    while (readRecord(xfd, rec)) {
      std::lock_guard l(mu);
      // After a version 2 switch the client expects data, so a late camouflage record is dropped
      // here.
      if (switched) break;
      if (st->version == 1) {
        if (rec[0] == 0x14)
          sawCCS = true;
        else if (rec[0] == 0x16 && sawCCS) {
          sawCCS = false;
          // mu stays held until the write below is done, so the other loop cannot act on the
          // switch before this record has gone out.
          if (++pairsDone == 2) switched = true;  // before the client can answer this record
        }
      }
      // Added before the write, so that a client which has received the record finds its bytes in
      // the MAC computed below.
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
    // A timeout of 20 ms returns 0 and leads back to the check of switched, so a silent client
    // does not hide a switch made by fromX.
    if (::poll(&p, 1, 20) == 0) continue;
    {
      // The switch may have come during the poll. The waiting bytes are then raw data and must
      // stay in the socket for relayData.
      std::lock_guard l(mu);
      if (switched) {
        ok = true;
        break;
      }
    }
    if (!readRecord(cfd, rec)) break;
    if (st->version == 1) {
      std::lock_guard l(mu);
      if (rec[0] == 0x14)
        sawCCS = true;
      else if (rec[0] == 0x16 && sawCCS) {
        sawCCS = false;
        // This record still goes to the camouflage server below; the loop ends at its next check.
        if (++pairsDone == 2) switched = true;
      }
    } else if (rec[0] == 0x17 && appRecords < 3) {
      ++appRecords;
      std::lock_guard l(mu);
      const auto mac =
          core::common::crypto::HMACSHA1({reinterpret_cast<const uint8_t*>(st->password.data()), st->password.size()},
                                         {reinterpret_cast<const uint8_t*>(relayed.data()), relayed.size()});
      // 5 header bytes and 8 MAC bytes make 13, the shortest tagged record; its data is then
      // empty.
      if (rec.size() >= 13 && std::memcmp(rec.data() + 5, mac.data(), 8) == 0) {
        switched = true;
        first.assign(rec.begin() + 13, rec.end());
        // Skips the write below, so the tagged record does not reach the camouflage server.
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
    // In version 1 first is empty and the write succeeds at once.
    if (dfd >= 0 && writeFull(dfd, first.data(), first.size())) relayData(st->version, cfd, dfd);
    if (dfd >= 0) ::close(dfd);
  }
  ::close(cfd);
}

}  // namespace

ShadowTLSServer::ShadowTLSServer(int version, std::string password, uint16_t camouflagePort, uint16_t dataPort,
                                 V3Options v3)
    : state_(std::make_shared<State>()) {
  state_->version = version;
  state_->v3 = v3;
  state_->password = std::move(password);
  state_->camouflage = camouflagePort;
  state_->data = dataPort;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0, so the system picks a free one and getsockname reads it back. On failure
  // port_ stays 0 and no thread starts.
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
      // The worker gets its own shared pointer to the state. The lock covers the list of workers,
      // which the destructor takes over.
      st->workers.emplace_back(serve, st, c);
    }
  });
}

// Stops accepting first, so that no worker can be added once the list is taken. The joins last
// until the connections end, so a test must let its clients finish before this runs.
ShadowTLSServer::~ShadowTLSServer() {
  if (state_->listenFd < 0) return;
  ::shutdown(state_->listenFd, SHUT_RDWR);
  accept_.join();
  ::close(state_->listenFd);
  std::vector<std::thread> workers;
  {
    std::lock_guard l(state_->mu);
    // The threads are joined outside the lock, because a worker needs mu to record its result and
    // would otherwise never end.
    workers.swap(state_->workers);
  }
  for (auto& w : workers) w.join();
}

std::vector<ShadowTLSServer::V3Log> ShadowTLSServer::V3Logs(size_t atLeast) const {
  std::unique_lock l(state_->mu);
  // The wait releases the lock, so workers can add entries. After a timeout the list may be
  // shorter than atLeast, so the caller must check its size.
  state_->logged.wait_for(l, std::chrono::seconds(5), [&] { return state_->logs.size() >= atLeast; });
  return state_->logs;
}

std::vector<uint8_t> ShadowTLSServer::V3Tag(const std::string& password, const std::vector<uint8_t>& stream) {
  const auto mac =
      core::common::crypto::HMACSHA1({reinterpret_cast<const uint8_t*>(password.data()), password.size()}, stream);
  return {mac.begin(), mac.begin() + 4};
}

std::vector<uint8_t> ShadowTLSServer::V3Mask(const std::string& password, const std::vector<uint8_t>& serverRandom) {
  // Password and random are joined without a separator or length, and the client must hash the
  // same bytes to undo the mask.
  std::vector<uint8_t> in(password.begin(), password.end());
  in.insert(in.end(), serverRandom.begin(), serverRandom.end());
  const auto d = core::common::crypto::SHA256(in);
  return {d.begin(), d.end()};
}

std::vector<int> ShadowTLSServer::Switches() const {
  std::lock_guard l(state_->mu);
  return state_->switches;
}

}  // namespace testing_support
