/*
 * Delivers a provider's bytes from disk or by download, under one size limit. The New functions
 * resolve the profile's path before a vehicle is built, so a path that fails to resolve never
 * yields one. HTTPVehicle::Read returns the downloaded bytes and does not itself write them to the
 * vehicle's path.
 */
#include "core/component/resource/vehicle.hpp"

#include <sys/stat.h>

#include "core/common/convert/convert.hpp"
#include "core/common/format/format.hpp"
#include "core/common/value/yaml.hpp"

#include "core/component/http/http.hpp"
#include "core/component/resource/files.hpp"
#include "core/constant/path.hpp"

namespace core::component::resource {

using common::task::Context;

// Ties the three limits together: changing one alone stops the build.
static_assert(kMaxProviderSize == common::value::kMaxDocumentBytes);
static_assert(kMaxProviderSize == common::convert::kMaxSubscriptionBytes);

// The file may be large (a provider copy): its size is checked and it is read off the io threads.
Task<Result<std::vector<uint8_t>>> FileVehicle::Read() {
  // The closure owns a copy of the path, so the blocking work does not reach back into this
  // object.
  auto read = [path = path_]() -> Result<std::vector<uint8_t>> {
    struct stat st {};
    // A failed stat is not reported here; readFile then meets the problem and words the error.
    // Exactly 33554432 bytes still passes.
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxProviderSize) {
      return Fail(Errorf("provider file %s is %d bytes, more than the %d MiB a provider may be", path,
                         static_cast<uint64_t>(st.st_size), kMaxProviderSize >> 20));
    }
    return readFile(path);
  };
  auto blocking = common::task::RunBlocking(std::move(read));
  co_return co_await std::move(blocking);
}

Task<Result<std::vector<uint8_t>>> HTTPVehicle::Read() {
  // The 20 seconds start here, before the request is sent.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDownloadTimeout);
  auto resp = co_await http::HttpRequest(ctx, url_, "GET");
  if (!resp) co_return Fail(resp.error());
  auto body = co_await http::ReadAllOK(**resp, kMaxProviderSize);
  if (!body) co_return Fail(body.error());
  co_return std::vector<uint8_t>(body->begin(), body->end());
}

Result<std::shared_ptr<FileVehicle>> NewFileVehicle(std::string_view path) {
  auto resolved = constant::Path.ResolveConfined(path);
  if (!resolved) return Fail(resolved.error());
  return std::make_shared<FileVehicle>(std::move(*resolved));
}

Result<std::shared_ptr<HTTPVehicle>> NewHTTPVehicle(std::string url, std::string_view path) {
  // Only the path is checked; a bad URL shows up when Read makes the request.
  auto resolved = constant::Path.ResolveConfined(path);
  if (!resolved) return Fail(resolved.error());
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(*resolved));
}

}  // namespace core::component::resource
