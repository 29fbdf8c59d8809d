// The load generator of bench/core_bench.sh: downloads, short connections and idle connections
// through a SOCKS5 or HTTP CONNECT proxy (or none), every answer checked. Plain blocking
// sockets and threads, so that the tool itself costs little and measures only the proxy.
//
//   load_bench digest FILE                        size and digest of a file
//   load_bench get  --via socks5 --proxy 127.0.0.1:7890 --target 127.0.0.1:8080 --path /big
//                   --size N --digest D           one download, checked; prints MB/s
//   load_bench rate --via http --proxy ... --target ... --path /small --size N --digest D
//                   --clients 16 --seconds 5      short connections; prints conn/s and p99
//                   [--close length|server]       length (the default): each client closes as
//                                                 soon as the body is in, as most HTTP clients
//                                                 do; server: it reads on until the other side
//                                                 has closed, so that side closes first
//   load_bench idle --via socks5 --proxy ... --target ... --path /small --size N --digest D
//                   --count 10000
//                   opens count connections through the proxy, each checked with one GET that
//                   leaves it open (HTTP keep-alive), prints "ready N", holds them until its
//                   standard input ends, then closes them
//
// --via is direct, socks5 or http. Every command exits 1 when any answer is short or wrong.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---- digest ----

// A fast 64-bit digest of a byte stream, fed in pieces of any size: it must keep up with a
// loopback download, so that checking every byte does not cap what is measured.
class Digest {
 public:
  void Feed(const uint8_t* p, size_t n) {
    size_ += n;
    while (n > 0 && fill_ > 0) {
      carry_[fill_++] = *p++;
      --n;
      if (fill_ == 8) {
        word(load(carry_));
        fill_ = 0;
      }
    }
    for (; n >= 8; p += 8, n -= 8) word(load(p));
    while (n > 0) {
      carry_[fill_++] = *p++;
      --n;
    }
  }
  uint64_t Final() const {
    uint64_t h = h_;
    for (size_t i = 0; i < fill_; ++i) h = mix(h ^ carry_[i]);
    return mix(h ^ size_);
  }
  uint64_t Size() const { return size_; }

 private:
  static uint64_t load(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static uint64_t mix(uint64_t h) {
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
  }
  void word(uint64_t w) { h_ = mix(h_ ^ w) + 0x632BE59BD9B4E019ull; }

  uint64_t h_ = 0x243F6A8885A308D3ull;
  uint64_t size_ = 0;
  uint8_t carry_[8] = {};
  size_t fill_ = 0;
};

// ---- options ----

struct Endpoint {
  sockaddr_in addr{};
  std::string text;
};

std::optional<Endpoint> parseEndpoint(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Endpoint e;
  e.addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, s.substr(0, colon).c_str(), &e.addr.sin_addr) != 1) return std::nullopt;
  const long port = std::strtol(s.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return std::nullopt;
  e.addr.sin_port = htons(static_cast<uint16_t>(port));
  e.text = s;
  return e;
}

enum class Via { Direct, Socks5, Http };

struct Options {
  Via via = Via::Direct;
  Endpoint proxy, target;
  std::string path = "/";
  uint64_t size = 0;
  uint64_t digest = 0;
  int clients = 16;
  double seconds = 5;
  int count = 10000;
  // After the body: close at once, or wait for the other side's close. Whichever side closes
  // first keeps the TIME_WAIT; on one machine the client's sit on the ephemeral ports that the
  // proxy's own connects draw from, which makes every later connect search longer.
  bool waitClose = false;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "load_bench: %s\n", what);
  std::exit(2);
}

Options parseOptions(int argc, char** argv, int from) {
  std::map<std::string, std::string> kv;
  for (int i = from; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) die(("bad argument " + k).c_str());
    kv[k.substr(2)] = argv[++i];
  }
  Options o;
  auto take = [&](const char* k) -> std::optional<std::string> {
    auto it = kv.find(k);
    if (it == kv.end()) return std::nullopt;
    std::string v = it->second;
    kv.erase(it);
    return v;
  };
  if (auto v = take("via")) {
    if (*v == "direct") {
      o.via = Via::Direct;
    } else if (*v == "socks5") {
      o.via = Via::Socks5;
    } else if (*v == "http") {
      o.via = Via::Http;
    } else {
      die("--via is direct, socks5 or http");
    }
  }
  auto endpoint = [&](const char* k, Endpoint& into) {
    if (auto v = take(k)) {
      auto e = parseEndpoint(*v);
      if (!e) die((std::string("bad --") + k).c_str());
      into = *e;
    }
  };
  endpoint("proxy", o.proxy);
  endpoint("target", o.target);
  if (auto v = take("path")) o.path = *v;
  if (auto v = take("size")) o.size = std::strtoull(v->c_str(), nullptr, 10);
  if (auto v = take("digest")) o.digest = std::strtoull(v->c_str(), nullptr, 16);
  if (auto v = take("clients")) o.clients = std::max(1, std::atoi(v->c_str()));
  if (auto v = take("seconds")) o.seconds = std::max(0.1, std::atof(v->c_str()));
  if (auto v = take("count")) o.count = std::max(1, std::atoi(v->c_str()));
  if (auto v = take("close")) {
    if (*v != "length" && *v != "server") die("--close is length or server");
    o.waitClose = *v == "server";
  }
  if (!kv.empty()) die(("unknown option --" + kv.begin()->first).c_str());
  if (o.via != Via::Direct && o.proxy.text.empty()) die("--proxy is required unless --via direct");
  return o;
}

// ---- sockets ----

// One owned socket.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void setTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recvAll(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads until the blank line that ends an HTTP head; what was read past it goes to rest.
std::optional<std::string> readHead(int fd, std::string& rest) {
  std::string head;
  char buf[4096];
  for (;;) {
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = head.substr(end + 4);
      head.resize(end + 4);
      return head;
    }
    if (head.size() > 65536) return std::nullopt;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
    head.append(buf, static_cast<size_t>(k));
  }
}

// Connects to the target, through the proxy when there is one; an invalid socket on failure.
Socket open(const Options& o, const Endpoint& target) {
  const Endpoint& first = o.via == Via::Direct ? target : o.proxy;
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return {};
  setTimeout(s.fd(), 30);
  const int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&first.addr), sizeof first.addr) != 0) return {};
  if (o.via == Via::Socks5) {
    const uint8_t hello[] = {5, 1, 0};
    uint8_t choice[2];
    if (!sendAll(s.fd(), hello, sizeof hello) || !recvAll(s.fd(), choice, 2) || choice[0] != 5 || choice[1] != 0) {
      return {};
    }
    uint8_t req[10] = {5, 1, 0, 1};
    std::memcpy(req + 4, &target.addr.sin_addr, 4);
    std::memcpy(req + 8, &target.addr.sin_port, 2);
    uint8_t rep[4];
    if (!sendAll(s.fd(), req, sizeof req) || !recvAll(s.fd(), rep, 4) || rep[0] != 5 || rep[1] != 0) return {};
    // The bound address that ends the reply.
    size_t more = 0;
    if (rep[3] == 1) {
      more = 4 + 2;
    } else if (rep[3] == 4) {
      more = 16 + 2;
    } else if (rep[3] == 3) {
      uint8_t len;
      if (!recvAll(s.fd(), &len, 1)) return {};
      more = size_t{len} + 2;
    } else {
      return {};
    }
    uint8_t skip[260];
    if (!recvAll(s.fd(), skip, more)) return {};
  } else if (o.via == Via::Http) {
    const std::string req = "CONNECT " + target.text + " HTTP/1.1\r\nHost: " + target.text + "\r\n\r\n";
    std::string rest;
    if (!sendAll(s.fd(), req.data(), req.size())) return {};
    auto head = readHead(s.fd(), rest);
    // "HTTP/1.x 200", and nothing from the target before we asked.
    if (!head || head->size() < 12 || head->compare(0, 7, "HTTP/1.") != 0) return {};
    if (head->compare(9, 3, "200") != 0 || !rest.empty()) return {};
  }
  return s;
}

// One checked HTTP/1.1 GET of o.path over s: true when the whole body, as long as its
// Content-Length says, arrived and matches. The body is read by its length rather than to the
// end of the stream, as a browser reads it, so a proxy that holds a half-closed connection
// open for a while is not charged for that. keepAlive leaves the connection open for later.
bool fetch(const Options& o, Socket& s, std::vector<uint8_t>& buf, bool keepAlive = false) {
  const std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.target.text + "\r\n" +
                          (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
  if (!sendAll(s.fd(), req.data(), req.size())) return false;
  std::string rest;
  auto head = readHead(s.fd(), rest);
  if (!head || head->find(" 200 ") == std::string::npos) return false;
  auto at = head->find("Content-Length: ");
  if (at == std::string::npos) return false;
  const uint64_t length = std::strtoull(head->c_str() + at + 16, nullptr, 10);
  if (length != o.size || rest.size() > length) return false;
  Digest d;
  d.Feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  while (d.Size() < length) {
    ssize_t k = ::recv(s.fd(), buf.data(), std::min<uint64_t>(buf.size(), length - d.Size()), 0);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    d.Feed(buf.data(), static_cast<size_t>(k));
  }
  if (o.waitClose && !keepAlive) {
    // Nothing may follow the body: the next read must see the close.
    for (;;) {
      const ssize_t k = ::recv(s.fd(), buf.data(), buf.size(), 0);
      if (k == 0) break;
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
  }
  return d.Final() == o.digest;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- commands ----

int digestCmd(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open the file");
  Digest d;
  std::vector<char> buf(size_t{1} << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    d.Feed(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(in.gcount()));
  }
  std::printf("%" PRIu64 " %016" PRIx64 "\n", d.Size(), d.Final());
  return 0;
}

int getCmd(const Options& o) {
  std::vector<uint8_t> buf(size_t{256} << 10);
  const auto start = Clock::now();
  Socket s = open(o, o.target);
  const bool ok = s.fd() >= 0 && fetch(o, s, buf);
  const double secs = since(start);
  std::printf("%s %.3f %.1f\n", ok ? "ok" : "LOST", secs, static_cast<double>(o.size) / secs / 1e6);
  return ok ? 0 : 1;
}

int rateCmd(const Options& o) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(o.clients));
  std::atomic<int64_t> failed{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> ts;
  for (int i = 0; i < o.clients; ++i) {
    ts.emplace_back([&, i] {
      std::vector<uint8_t> buf(size_t{64} << 10);
      auto& mine = lat[static_cast<size_t>(i)];
      while (Clock::now() < until) {
        const auto t = Clock::now();
        Socket s = open(o, o.target);
        if (s.fd() >= 0 && fetch(o, s, buf)) {
          mine.push_back(since(t));
        } else {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  const double secs = since(start);
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    return all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))] * 1e3;
  };
  std::printf("%s %zu %" PRId64 " %.0f %.2f %.2f\n", failed.load() == 0 ? "ok" : "LOST", all.size(), failed.load(),
              static_cast<double>(all.size()) / secs, pct(0.5), pct(0.99));
  return failed.load() == 0 ? 0 : 1;
}

int idleCmd(const Options& o) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(o.count + 64)) die("the open-file limit is too low for --count");

  constexpr int kOpeners = 8;
  std::vector<std::vector<Socket>> held(kOpeners);
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kOpeners; ++t) {
    ts.emplace_back([&, t] {
      std::vector<uint8_t> buf(size_t{64} << 10);
      while (next.fetch_add(1) < o.count) {
        Socket s = open(o, o.target);
        if (s.fd() < 0 || !fetch(o, s, buf, true)) {
          failed.fetch_add(1);
          continue;
        }
        held[static_cast<size_t>(t)].push_back(std::move(s));
      }
    });
  }
  for (auto& t : ts) t.join();
  std::printf("%s %d %d\n", failed.load() == 0 ? "ready" : "LOST", o.count - failed.load(), failed.load());
  std::fflush(stdout);
  // Hold every connection until the caller closes our input.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: load_bench digest FILE | get|rate|idle --via direct|socks5|http ...");
  const std::string cmd = argv[1];
  if (cmd == "digest") {
    if (argc != 3) die("usage: load_bench digest FILE");
    return digestCmd(argv[2]);
  }
  Options o = parseOptions(argc, argv, 2);
  if (cmd == "get") return getCmd(o);
  if (cmd == "rate") return rateCmd(o);
  if (cmd == "idle") return idleCmd(o);
  die(("unknown command " + cmd).c_str());
}
