/*
 * Reads files whole into a string or a byte vector, and replaces a file by writing a temporary one
 * beside it and renaming that over the target. Both readers share one loop, and every failed
 * system call becomes an Error through the caller's describe, which is handed errno. The writer's
 * order matters: the bytes are written, synced and checked before the rename, which is the only
 * step that touches the target.
 */
#include "core/common/utils/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/common/format/format.hpp"

namespace core::common::utils {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

template <class Bytes>
Result<Bytes> readWhole(const std::string& path, const FileErrorFn& describe) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(describe("open", path, errno));
  Bytes out;
  char buf[64 * 1024];
  // A read may return fewer bytes than asked, so only 0 means end of file. A 200 KiB file takes at
  // least five calls: four with data and one returning 0.
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(describe("read", path, errno));
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, const FileErrorFn& describe) {
  return readWhole<std::string>(path, describe);
}

Result<std::vector<uint8_t>> ReadFileBytes(const std::string& path, const FileErrorFn& describe) {
  return readWhole<std::vector<uint8_t>>(path, describe);
}

Error PathError(std::string_view op, const std::string& path, int err) {
  auto reason = errors::FromErrorCode(std::error_code(err, std::system_category()));
  return Errorf("%s %s: %w", op, path, reason);
}

Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, const FileCheckFn& check,
                       const FileErrorFn& describe) {
  // mkostemp overwrites the six X in place, so tmp then holds the real name. Staying in the
  // target's directory keeps the rename within one file system.
  std::string tmp = path + ".tmp-XXXXXX";
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (f.fd < 0) return Fail(describe("open", tmp, errno));
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // mkostemp makes the file 0600; the result is an ordinary data file.
  if (::fchmod(f.fd, 0644) != 0) return fail(describe("chmod", tmp, errno));
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(describe("write", tmp, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) return fail(describe("sync", tmp, errno));
  ::close(f.fd);
  // Stops ~Fd from closing the number again, when another thread may already have been given it.
  f.fd = -1;
  if (check) {
    if (auto st = check(tmp); !st) return fail(st.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(describe("rename", path, errno));
  return {};
}

}  // namespace core::common::utils
