// File helpers of the geodata code: whole-file reads with the system's error text, and the
// download that replaces a data file only with bytes that were fetched whole and checked.
//
//   SetDownloader([](std::string_view url) -> Result<std::string> { ... });
//   auto st = DownloadTo(GeoSiteUrl.Load(), path, CheckGeoSiteFile);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.hpp"

namespace core::component::geodata {

// The whole file, or the system's error ("no such file or directory", ...).
Result<std::string> ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Fetches one URL straight from the network (geodata downloads do not pass the core's
// rules). Contract for whoever installs one: the body of a reply with status 200 only,
// any other status or a transfer that does not finish within DownloadTimeout is an error.
using Downloader = std::function<Result<std::string>(std::string_view url)>;
inline constexpr std::chrono::seconds DownloadTimeout{60};

// Installs the process-wide fetcher (the HTTP client does this at start; tests install a
// plain direct one). Safe to call from any thread.
void SetDownloader(Downloader d);
// Fetches through the installed fetcher; fails with "no downloader installed" without one.
Result<std::string> Fetch(std::string_view url);

// Checks that a downloaded file decodes as what it is meant to be.
using FileCheck = std::function<Status(const std::string& path)>;

// Fetches url and puts it at path: the body goes to a temporary file in the same folder
// (mode 0644), which must pass check, and is then renamed over path. On any failure path is
// left as it was and the temporary file is removed.
Status DownloadTo(std::string_view url, const std::string& path, const FileCheck& check);

}  // namespace core::component::geodata
