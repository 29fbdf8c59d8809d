/*
 * Answers HTTP requests from one detached thread that listens on the loopback address and serves
 * one connection at a time: it reads the request head, builds the whole reply in memory, sends it
 * and closes the connection before it accepts the next. The page text comes from ProfilingPage,
 * which needs no socket and reads the kernel's /proc files anew for each request.
 */
#include "app/pprof.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/common/utils/file.hpp"

namespace tray::app {

namespace {

// A file that cannot be read gives empty text, so its page is still served.
std::string readProc(const std::string& path) { return core::common::utils::ReadFile(path).value_or(""); }

void serveOne(int fd) {
  // A read that waits five seconds fails and ends the loop below; otherwise one silent client
  // would hold the only serving thread.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[2048];
  // Ends at the blank line that closes the head, or once 16384 bytes are held; a read adds at most
  // 2048, so req never exceeds 18431.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string path;
  // In "GET /debug/pprof/?x=1 HTTP/1.1" the second space is at 21, so 17 characters are taken, and
  // the query cut leaves the 13 of "/debug/pprof/". Any other method leaves path empty, which is
  // answered with 404.
  if (req.starts_with("GET ")) path = req.substr(4, req.find(' ', 4) - 4);
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  std::string body;
  const bool found = ProfilingPage(path, body);
  std::string reply = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(found ? body.size() : 10) + "\r\n\r\n" + (found ? body : "not found\n");
  for (size_t off = 0; off < reply.size();) {
    // send may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a client that has
    // gone into an error here instead of a SIGPIPE that would end the process.
    const ssize_t w = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

}  // namespace

bool ProfilingPage(const std::string& path, std::string& body) {
  if (path == "/debug/pprof/" || path == "/debug/pprof") {
    body = "/debug/pprof/\n\ncmdline\nprofile\nsymbol\ntrace\n";
  } else if (path == "/debug/pprof/cmdline") {
    body = readProc("/proc/self/cmdline");
  } else if (path == "/debug/pprof/profile") {
    body = readProc("/proc/self/status") + readProc("/proc/self/statm");
  } else if (path == "/debug/pprof/symbol") {
    body = "num_symbols: 0\n";
  } else if (path == "/debug/pprof/trace") {
    body.clear();
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      // The text of comm ends with a newline of its own, which closes the row.
      body += t.path().filename().string() + " " + readProc(t.path().string() + "/comm");
    }
  } else {
    return false;
  }
  return true;
}

void StartProfiling(uint16_t port) {
  std::thread([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Set before bind, so that a new run can take the port while connections of the last one are
    // still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      std::printf("listen tcp 127.0.0.1:%u: %s\n", port, std::strerror(errno));
      std::fflush(stdout);
      if (fd >= 0) ::close(fd);
      return;
    }
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These errors pass, so the listener stays open. With EMFILE the connection remains queued
        // and accept4 would fail again at once; the pause keeps the loop from spinning.
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        std::printf("accept tcp 127.0.0.1:%u: %s\n", port, std::strerror(errno));
        std::fflush(stdout);
        ::close(fd);
        return;
      }
      serveOne(c);
    }
  }).detach();
}

}  // namespace tray::app
