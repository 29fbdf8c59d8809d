#include "core/component/geodata/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/common/utils/file.hpp"

namespace core::component::geodata {

namespace {

Error SystemError(int err = errno) {
  return common::errors::FromErrorCode(std::error_code(err, std::system_category()));
}

std::atomic<std::shared_ptr<const Downloader>> downloader;

// A file descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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
  auto checked = [&](const std::string& tmp) -> Status {
    if (!check) return {};
    if (auto st = check(tmp); !st) return Fail(Wrap(st.error(), "downloaded file is invalid"));
    return {};
  };
  // Failures of the write itself read as the system's reason alone.
  auto reason = [](std::string_view, const std::string&, int err) { return SystemError(err); };
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body->data()), body->size());
  return common::utils::WriteFileAtomic(path, bytes, checked, reason);
}

}  // namespace core::component::geodata
