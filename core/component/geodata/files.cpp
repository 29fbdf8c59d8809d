#include "core/component/geodata/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "core/common/format/format.hpp"

namespace core::component::geodata {

namespace {

Error SystemError() { return common::errors::FromErrorCode(std::error_code(errno, std::system_category())); }

std::atomic<std::shared_ptr<const Downloader>> downloader;

// A file descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string TempName(const std::string& path) {
  static std::atomic<uint64_t> seq{0};
  std::random_device rd;
  return Sprintf("%s.%d.%d.tmp", path, rd() % 1000000u, seq.fetch_add(1));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(SystemError());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

void SetDownloader(Downloader d) {
  downloader.store(d ? std::make_shared<const Downloader>(std::move(d)) : nullptr);
}

Result<std::string> Fetch(std::string_view url) {
  auto d = downloader.load();
  if (!d) return Fail("no downloader installed");
  return (*d)(url);
}

Status DownloadTo(std::string_view url, const std::string& path, const FileCheck& check) {
  auto body = Fetch(url);
  if (!body) return Fail(body.error());
  const std::string tmp = TempName(path);
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (f.fd < 0) return Fail(SystemError());
    auto st = WriteAll(f.fd, *body);
    if (st && ::fsync(f.fd) != 0) st = Fail(SystemError());
    if (!st) {
      ::unlink(tmp.c_str());
      return st;
    }
  }
  if (check) {
    if (auto st = check(tmp); !st) {
      ::unlink(tmp.c_str());
      return Fail(Wrap(st.error(), "downloaded file is invalid"));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SystemError();
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  return {};
}

}  // namespace core::component::geodata
