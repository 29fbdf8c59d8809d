/*
 * Gives tests blocking helpers over the coroutine connections, and a TLS front for a plain server.
 * The connection helpers run a small coroutine to its end with RunSync and turn a failure into an
 * empty or shortened string, so a test only compares text. MakeSelfSigned calls the openssl
 * program and returns the file paths with the fingerprint. TlsFront puts that certificate into a
 * stunnel configuration that forwards decrypted traffic to the target port.
 */
#include "testing/proxy_peers.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "core/common/format/format.hpp"
#include "core/common/task/runtime.hpp"

namespace testing_support {

namespace net = core::common::net;
using core::common::task::RunSync;
using core::common::task::Task;

core::constant::MetadataPtr meta(const std::string& host, const std::string& ip, uint16_t port) {
  auto m = std::make_shared<core::constant::Metadata>();
  m->Host = host;
  // An empty ip leaves DstIP at its default, so the destination is known by host name alone.
  // Otherwise ip must be a literal address.
  if (!ip.empty()) m->DstIP = *net::ParseIP(ip);
  m->DstPort = std::to_string(port);
  return m;
}

std::string roundTrip(net::Conn& c, const std::string& text) {
  // text is a parameter, not a capture, so the coroutine frame keeps its own copy across
  // suspensions.
  return RunSync([](net::Conn& c, std::string text) -> Task<std::string> {
    auto w = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!w) co_return "";
    // Waits for exactly as many bytes as were sent, so the peer must echo at least that many.
    // Anything beyond them stays unread on the connection.
    std::string got(text.size(), '\0');
    auto r = co_await net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    co_return r ? got : "";
  }(c, text));
}

std::string readSome(net::Conn& c) {
  return RunSync([](net::Conn& c) -> Task<std::string> {
    // A single Read, so the result may be only the first part of what the peer sent, 4096 bytes at
    // most.
    std::vector<uint8_t> buf(4096);
    auto n = co_await c.Read(buf);
    co_return n ? std::string(buf.begin(), buf.begin() + *n) : "";
  }(c));
}

std::vector<uint8_t> DNSQuery(const std::string& name, uint16_t id) {
  // The 12-byte header: the id with its high byte first (0x1234 gives 0x12, 0x34), the recursion
  // desired flag, one question and no other records.
  std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Each label is written after its length: "a.bc" gives 1 'a' 2 'b' 'c', and start then becomes
  // 5, past the size of 4. name must not end in a dot, which would add an empty label, and labels
  // are at most 63 bytes.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  // The zero byte ends the name; type 1 (A) and class 1 (IN) follow, two bytes each.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

std::string httpGetOver(net::Conn& c, const std::string& host, const std::string& path) {
  return RunSync([](net::Conn& c, std::string request) -> Task<std::string> {
    auto w = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    if (!w) co_return "";
    (void)c.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    std::string reply;
    std::vector<uint8_t> buf(16384);
    // The deadline is one point in time for all reads together, not 20 seconds for each. Whatever
    // makes a Read fail ends the loop, so a reply cut off by the deadline is returned as far as it
    // came.
    for (;;) {
      auto n = co_await c.Read(buf);
      if (!n) break;
      reply.append(buf.begin(), buf.begin() + *n);
    }
    // Status line and headers are included, as nothing here parses the reply.
    co_return reply;
  }(c, "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
}

namespace {

// The exit status is dropped, so callers can judge success only by the output.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

SelfSigned MakeSelfSigned(const TempDir& dir) {
  SelfSigned s{dir.Join("cert.pem"), dir.Join("key.pem"), ""};
  // The address is also given as a subjectAltName because TLS clients check an IP address against
  // that and not against the common name.
  run(
      core::Sprintf("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout %s -out %s 2>/dev/null",
                    s.key, s.cert));
  // "sha256 Fingerprint=AB:CD:..."
  std::string fp = run(core::Sprintf("openssl x509 -in %s -noout -fingerprint -sha256", s.cert));
  // Without a "=" openssl failed, and fingerprint stays empty as the sign of it.
  if (auto eq = fp.find('='); eq != std::string::npos) {
    s.fingerprint = fp.substr(eq + 1);
    // The line end from openssl would otherwise make comparisons with a pin fail.
    while (!s.fingerprint.empty() && (s.fingerprint.back() == '\n' || s.fingerprint.back() == '\r')) {
      s.fingerprint.pop_back();
    }
  }
  return s;
}

// MakeSelfSigned writes into dir_, so dir_ must be declared before cert_: members are initialized
// in order of declaration.
TlsFront::TlsFront(uint16_t target) : cert_(MakeSelfSigned(dir_)), port_(FreePort()) {
  dir_.Write("stunnel.conf", core::Sprintf("foreground = yes\npid =\ndebug = 0\noutput = %s\n"
                                           "[front]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\n"
                                           "cert = %s\nkey = %s\n",
                                           dir_.Join("stunnel.log"), port_, target, cert_.cert, cert_.key));
  peer_ = std::make_unique<Peer>(std::vector<std::string>{"stunnel4", dir_.Join("stunnel.conf")});
  // Without a certificate the wait for the port is skipped.
  ready_ = !cert_.fingerprint.empty() && WaitForPort(port_);
}

}  // namespace testing_support
