// Where a provider's bytes come from: a local file, or a URL with a local copy. Both paths
// are confined to the home directory, since they come from profiles.
//
//   auto v = NewHTTPVehicle("https://h.test/rules.yaml", "rules/a.yaml");   // Result<VehiclePtr>
//   auto bytes = co_await (*v)->Read();                                     // downloads
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/constant/provider/interface.hpp"

namespace core::component::resource {

namespace provider = constant::provider;
using common::task::Task;

// Provider downloads: the whole exchange must finish within this. A provider's content
// (downloaded or a local file) is at most kMaxProviderSize, the size a YAML document or a
// subscription may be.
inline constexpr std::chrono::seconds kDownloadTimeout{20};
inline constexpr size_t kMaxProviderSize = size_t{32} << 20;

class FileVehicle final : public provider::Vehicle {
 public:
  // path: already confined and resolved (see NewFileVehicle).
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  // The file's whole content, or the file system's error; a file larger than
  // kMaxProviderSize is refused unread.
  Task<Result<std::vector<uint8_t>>> Read() override;
  provider::VehicleType Type() const override { return provider::VehicleType::File; }

 private:
  std::string path_;
};

class HTTPVehicle final : public provider::Vehicle {
 public:
  // path: where the downloaded copy lives, already confined and resolved.
  HTTPVehicle(std::string url, std::string path) : url_(std::move(url)), path_(std::move(path)) {}
  std::string Url() const { return url_; }
  std::string Path() const override { return path_; }
  // GET of the URL through the core's HTTP client (default "User-Agent", routed by the rules),
  // within kDownloadTimeout. A reply other than 200 is an error: an error page is not content.
  Task<Result<std::vector<uint8_t>>> Read() override;
  provider::VehicleType Type() const override { return provider::VehicleType::HTTP; }

 private:
  std::string url_;
  std::string path_;
};

// The profile's path resolved inside the home directory; absolute paths and ".." escapes fail
// with "path is not inside the home directory: %s".
Result<std::shared_ptr<FileVehicle>> NewFileVehicle(std::string_view path);
Result<std::shared_ptr<HTTPVehicle>> NewHTTPVehicle(std::string url, std::string_view path);

}  // namespace core::component::resource
