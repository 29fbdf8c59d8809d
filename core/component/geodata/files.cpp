/*
 * Reads files and performs checked downloads through one process-wide fetcher. A download first
 * holds the whole body in memory, then passes it to the atomic writer, which is given the caller's
 * check to run on the temporary file. Failures come back as error values.
 */
#include "core/component/geodata/files.hpp"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <system_error>

#include "core/common/utils/file.hpp"

namespace core::component::geodata {

namespace {

// Fetch loads its own shared reference, so replacing the fetcher does not destroy one that is
// still running.
std::atomic<std::shared_ptr<const Downloader>> downloader;

// Failures of file operations read as the system's reason alone.
Error reason(std::string_view, const std::string&, int err) {
  return common::errors::FromErrorCode(std::error_code(err, std::system_category()));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return common::utils::ReadFile(path, reason); }

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An empty function is stored as null, which Fetch tests for; calling an empty std::function would
// throw.
void SetDownloader(Downloader d) { downloader.store(d ? std::make_shared<const Downloader>(std::move(d)) : nullptr); }

Result<std::string> Fetch(std::string_view url) {
  auto d = downloader.load();
  if (!d) return Fail("no downloader installed");
  return (*d)(url);
}

Status DownloadTo(std::string_view url, const std::string& path, const FileCheck& check) {
  auto body = Fetch(url);
  if (!body) return Fail(body.error());
  auto checked = [&](const std::string& tmp) -> Status {
    // Without a check, any fetched body is accepted.
    if (!check) return {};
    if (auto st = check(tmp); !st) return Fail(Wrap(st.error(), "downloaded file is invalid"));
    return {};
  };
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body->data()), body->size());
  return common::utils::WriteFileAtomic(path, bytes, checked, reason);
}

}  // namespace core::component::geodata
